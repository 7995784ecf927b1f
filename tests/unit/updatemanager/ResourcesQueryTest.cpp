#include "ResourcesQuery.h"

#include "LogCapture.h"
#include "LoopbackHttpServer.h"

#include <gtest/gtest.h>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

const char* const Answer = R"({"resources": [{"product_sku": "A", "version": "2.0"}, {"product_sku": "B"}], "extra": 1})";

TEST(ComposeResourcesUrlTest, JoinsPartsWithSlashesAndSkusWithSemicolons)
{
    EXPECT_EQ(ComposeResourcesUrl("https://res.example", "soft", {"A", "B"}, "mac", "latest"),
              "https://res.example/api/resources/soft/A;B/mac/latest");
    EXPECT_EQ(ComposeResourcesUrl("http://h", "soft", {"ONE"}, "mac", "latest"),
              "http://h/api/resources/soft/ONE/mac/latest");
    EXPECT_EQ(ComposeResourcesUrl("http://h", "soft", {}, "mac", "latest"), "http://h/api/resources/soft//mac/latest");
}

class GetResourcesTest : public ::testing::Test
{
protected:
    std::string Url() const { return ComposeResourcesUrl(server.BaseUrl(), "soft", {"A", "B"}, "mac", "latest"); }
    void Serve(const Reply& reply) { server.Serve("/api/resources/soft/A;B/mac/latest", reply); }

    LogCapture log;
    LoopbackHttpServer server;
    HttpClient client;
    boost::property_tree::ptree result;
};

TEST_F(GetResourcesTest, ParsesTheAnswerAndSendsTheHeaders)
{
    Serve(Reply::Ok(Answer));
    ASSERT_TRUE(GetResources(client, Url(), result, {{"X-Velmora-Aff", "staging"}}));
    EXPECT_EQ(result.get_child("resources").size(), 2u);
    EXPECT_EQ(result.get_child("resources").front().second.get<std::string>("version"), "2.0");

    const ReceivedRequest request = server.LastRequest();
    EXPECT_EQ(request.target, "/api/resources/soft/A;B/mac/latest");
    EXPECT_EQ(request.Header("x-velmora-aff"), "staging");
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

TEST_F(GetResourcesTest, AnswerWithoutLengthIsReadToTheEnd)
{
    Reply reply = Reply::Ok(Answer);
    reply.sendContentLength = false;
    Serve(reply);
    ASSERT_TRUE(GetResources(client, Url(), result, {}));
    EXPECT_EQ(result.get_child("resources").size(), 2u);
}

TEST_F(GetResourcesTest, AnswerWithoutResourcesIsValid)
{
    Serve(Reply::Ok(R"({"other": []})"));
    ASSERT_TRUE(GetResources(client, Url(), result, {}));
    EXPECT_EQ(result.count("resources"), 0u);
    EXPECT_FALSE(log.Contains("Failed to get resources"));
}

TEST_F(GetResourcesTest, HalfAnAnswerIsNeverParsed)
{
    for (Reply::Cut cut : {Reply::Cut::Close, Reply::Cut::Reset})
    {
        Reply reply = Reply::Ok(Answer);
        reply.cut = cut;
        reply.cutAfter = 20;
        Serve(reply);
        log.Clear();
        EXPECT_FALSE(GetResources(client, Url(), result, {}));
        EXPECT_TRUE(log.Contains("Failed to get resources, connection interrupted."));
        EXPECT_FALSE(log.Contains("Invalid json"));
        EXPECT_EQ(client.GetStatus(), TransferStatus::Interrupted);
    }
}

TEST_F(GetResourcesTest, ResetWithoutLengthIsAnUnknownError)
{
    Reply reply = Reply::Ok(Answer);
    reply.sendContentLength = false;
    reply.cut = Reply::Cut::Reset;
    reply.cutAfter = 20;
    Serve(reply);
    EXPECT_FALSE(GetResources(client, Url(), result, {}));
    EXPECT_TRUE(log.Contains("Failed to get resources. Unknown error."));
}

TEST_F(GetResourcesTest, PageThatIsNotJsonIsRejectedAndDumpedAtDebug)
{
    Serve(Reply::Ok("<html>Maintenance</html>"));
    EXPECT_FALSE(GetResources(client, Url(), result, {}));
    EXPECT_TRUE(log.Contains("Invalid json format Response: "));
    EXPECT_TRUE(log.Contains("Received:\n<html>Maintenance</html>"));
}

TEST(GetResourcesQuietTest, DumpNeedsDebugLevel)
{
    LogCapture log("web error\n");
    LoopbackHttpServer server;
    server.Serve("/r", Reply::Ok("<html>Maintenance</html>"));
    HttpClient client;
    boost::property_tree::ptree result;
    EXPECT_FALSE(GetResources(client, server.Url("/r"), result, {}));
    EXPECT_TRUE(log.Contains("Invalid json format Response: "));
    EXPECT_FALSE(log.Contains("Received:"));
}

TEST_F(GetResourcesTest, RefusedQueryReturnsFalseWithoutItsOwnMessage)
{
    Serve(Reply::Status(404, "none"));
    EXPECT_FALSE(GetResources(client, Url(), result, {}));
    EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    EXPECT_TRUE(log.Contains("Request /api/resources/soft/A;B/mac/latest failed"));
    EXPECT_FALSE(log.Contains("Failed to get resources"));
}

TEST_F(GetResourcesTest, UnreachableServerLeavesConnectionFailed)
{
    const std::string url = Url();
    server.Stop();
    EXPECT_FALSE(GetResources(client, url, result, {}));
    EXPECT_EQ(client.GetStatus(), TransferStatus::ConnectionFailed);
}

} // namespace
