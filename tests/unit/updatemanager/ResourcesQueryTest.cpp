/*
 * Queries a loopback HTTP server with GetResources and checks the return value and, as the case
 * needs, the parsed tree, the transfer status, the log text and the request received. The fixture
 * serves a Reply at the path its URL names, so a test shapes the reply, serves it and then
 * queries. Replies differ in framing, cut-off point, size, nesting and status code. For oversized
 * answers, helpers compare the process's resident memory before and after the query.
 */
#include "net/ResourcesQuery.h"

#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "ScopedEnvironment.h"
#include "json_limits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

// The second resource has no version and an unrelated member follows the list, so parsing has to
// cope with both. The tests that cut at 20 bytes stop inside the first key, after {"resources":
// [{"pro.
const char* const Answer =
    R"({"resources": [{"product_sku": "A", "version": "2.0"}, {"product_sku": "B"}], "extra": 1})";

TEST(ComposeResourcesUrlTest, JoinsPartsWithSlashesAndSkusWithSemicolons)
{
    EXPECT_EQ(ComposeResourcesUrl("https://res.example", "soft", {"A", "B"}, "mac", "latest"),
              "https://res.example/api/resources/soft/A;B/mac/latest");
    EXPECT_EQ(ComposeResourcesUrl("http://h", "soft", {"ONE"}, "mac", "latest"),
              "http://h/api/resources/soft/ONE/mac/latest");
    EXPECT_EQ(ComposeResourcesUrl("http://h", "soft", {}, "mac", "latest"), "http://h/api/resources/soft//mac/latest");
}

// Members are built in this order and destroyed in reverse, so the empty http_proxy is in place
// and the log is being captured before the server and the client exist.
class GetResourcesTest : public ::testing::Test
{
protected:
    std::string Url() const { return ComposeResourcesUrl(server.BaseUrl(), "soft", {"A", "B"}, "mac", "latest"); }
    // The path has to match the arguments in Url; if one changes without the other, the queries
    // ask for a path with no reply.
    void Serve(const Reply& reply) { server.Serve("/api/resources/soft/A;B/mac/latest", reply); }

    ScopedEnvironment noHttpProxy{"http_proxy", ""};
    LogCapture log;
    LoopbackHttpServer server;
    HttpClient client;
    boost::property_tree::ptree result;
};

TEST_F(GetResourcesTest, ParsesTheAnswerAndSendsTheHeaders)
{
    Serve(Reply::Ok(Answer));
    // A false return ends the test here, because get_child below throws when the path is missing.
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
    // The announced length exceeds the 20 bytes sent, so an orderly close is recognised as an
    // interruption just as a reset is.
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
    // No length is announced, so the reset is the one sign that the answer is short; it is logged
    // as an unknown error instead of an interruption.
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
    // This level keeps the error line but drops the dump of the body, which the fixture's default
    // capture shows.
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

namespace
{

// Resident set size of this process, from /proc/self/statm.
std::int64_t ResidentBytes()
{
    // The first two fields are total and resident size in pages: 2560 resident pages of 4096 bytes
    // give 10 MiB. If the file cannot be read, the result is 0.
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Highest resident set size since the last ResetPeakResident (VmHWM), or the current one when
// the kernel does not let the peak be reset.
std::int64_t PeakResidentBytes(bool resettable)
{
    if (!resettable)
        return ResidentBytes();
    std::ifstream status("/proc/self/status");
    std::string line;
    // The value is in kB; stoll skips the blanks before it and stops at the unit, so "VmHWM:
    // 2048 kB" gives 2048 * 1024 = 2097152 bytes.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return ResidentBytes();
}

bool ResetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 makes the kernel set the peak back to the current size. The flush forces the write
    // before the stream's state is read, so a refused write or a failed open gives false.
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

struct LargeAnswerCase
{
    const char* name;
    bool sendContentLength;
    bool chunked;
};

class GetResourcesLargeAnswerTest : public GetResourcesTest, public ::testing::WithParamInterface<LargeAnswerCase>
{
};

TEST_P(GetResourcesLargeAnswerTest, IsRefusedWithFlatMemory)
{
    // 300 MB of white space before an answer that would be valid: the server sends it from a
    // 1 MiB piece without holding it, so only the client's memory can grow.
    Reply reply = Reply::Ok(std::string(1024 * 1024, ' '));
    reply.repeat = 300;
    reply.sendContentLength = GetParam().sendContentLength;
    reply.chunked = GetParam().chunked;
    reply.chunkSize = 32 * 1024;
    Serve(reply);

    // The peak is reset before the baseline is taken, so earlier allocations do not count as
    // growth. Without a reset the current size after the query is used, which misses memory
    // already given back.
    const bool resettable = ResetPeakResident();
    const std::int64_t before = ResidentBytes();
    EXPECT_FALSE(GetResources(client, Url(), result, {}));
    const std::int64_t grown = PeakResidentBytes(resettable) - before;
    // Generous: the answer limit is 4 MiB; reading it all would take hundreds.
    EXPECT_LT(grown, 64 * 1024 * 1024) << "grew by " << grown << " bytes";
    EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    EXPECT_TRUE(log.Contains("Failed to get resources, answer larger than 4194304 bytes refused.")) << log.Text();
    EXPECT_FALSE(log.Contains("Invalid json"));
    EXPECT_TRUE(result.empty());
}

INSTANTIATE_TEST_SUITE_P(Framings, GetResourcesLargeAnswerTest,
                         ::testing::Values(LargeAnswerCase{"WithLength", true, false},
                                           LargeAnswerCase{"UntilClose", false, false},
                                           LargeAnswerCase{"Chunked", false, true}),
                         [](const ::testing::TestParamInfo<LargeAnswerCase>& info) { return info.param.name; });

TEST_F(GetResourcesTest, AnswerAtTheLimitIsRead)
{
    const std::string json = R"({"resources": []})";
    // The 17 bytes of json are padded with spaces to exactly the limit, which shows that the limit
    // itself is still accepted.
    Serve(Reply::Ok(json + std::string(MaxResourcesAnswer - json.size(), ' ')));
    EXPECT_TRUE(GetResources(client, Url(), result, {})) << log.Text();
}

TEST_F(GetResourcesTest, ChunkedAnswerIsRead)
{
    Reply reply = Reply::Ok(Answer);
    reply.chunked = true;
    // Pieces of 7 bytes split tokens: the first chunk is {"resou.
    reply.chunkSize = 7;
    Serve(reply);
    ASSERT_TRUE(GetResources(client, Url(), result, {})) << log.Text();
    EXPECT_EQ(result.get_child("resources").size(), 2u);
}

TEST_F(GetResourcesTest, NestingDeeperThanTheLimitNeverReachesTheReader)
{
    // The outer object counts as one level, hence depth - 1 brackets: depth 3 gives "x": [[]]. A
    // depth of 0 would wrap around.
    const auto nested = [](std::size_t depth) {
        return R"({"resources": [], "x": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    Serve(Reply::Ok(nested(Velmora::MaxJsonNesting)));
    EXPECT_TRUE(GetResources(client, Url(), result, {})) << log.Text();

    // The second depth needs about 200 KB of brackets, well below the 4 MiB answer limit, so the
    // refusal comes from the nesting and not from the size.
    for (const std::size_t depth : {Velmora::MaxJsonNesting + 1, std::size_t{100000}})
    {
        SCOPED_TRACE(depth);
        log.Clear();
        result.clear();
        Serve(Reply::Ok(nested(depth)));
        EXPECT_FALSE(GetResources(client, Url(), result, {}));
        EXPECT_TRUE(log.Contains("Failed to get resources, answer nested deeper than 64 levels refused."))
            << log.Text();
        EXPECT_FALSE(log.Contains("Invalid json"));
        EXPECT_TRUE(result.empty());
    }
}

TEST_F(GetResourcesTest, RedirectedQueryIsFollowed)
{
    Serve(Reply::Ok(Answer));
    Reply moved = Reply::Status(308);
    // Location has no scheme or host, so it is resolved against the server that sent the redirect.
    moved.headers = {{"Location", "/api/resources/soft/A;B/mac/latest"}};
    server.Serve("/old/api", moved);
    ASSERT_TRUE(GetResources(client, server.Url("/old/api"), result, {})) << log.Text();
    EXPECT_EQ(result.get_child("resources").size(), 2u);
}

} // namespace
