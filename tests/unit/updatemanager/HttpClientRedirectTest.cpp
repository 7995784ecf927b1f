#include "net/HttpClient.h"

#include "ClientReads.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

Reply Redirect(int code, const std::string& location)
{
    Reply reply = Reply::Status(code, "<html>moved</html>");
    if (!location.empty())
        reply.headers = {{"Location", location}};
    return reply;
}

class HttpClientRedirectTest : public ::testing::Test
{
protected:
    std::string ReadBody() { return ReadWholeBody(client); }

    ScopedEnvironment noHttpProxy{"http_proxy", ""};
    LogCapture log;
    LoopbackHttpServer server;
    HttpClient client;
    const std::string body = PatternBytes(30000, 11);
};

enum class LocationForm
{
    AbsolutePath,
    RelativePath,
    AbsoluteUrl,
    NetworkPath,
};

struct RedirectCase
{
    int code;
    LocationForm form;
};

std::string CaseName(const RedirectCase& c)
{
    static const char* const forms[] = {"AbsolutePath", "RelativePath", "AbsoluteUrl", "NetworkPath"};
    return std::to_string(c.code) + forms[static_cast<int>(c.form)];
}

class HttpClientRedirectCodeTest : public HttpClientRedirectTest, public ::testing::WithParamInterface<RedirectCase>
{
};

TEST_P(HttpClientRedirectCodeTest, FollowsToTheFile)
{
    const std::string port = std::to_string(server.Port());
    std::string location;
    switch (GetParam().form)
    {
    case LocationForm::AbsolutePath:
        location = "/files/Setup.dmg";
        break;
    case LocationForm::RelativePath:
        location = "../files/Setup.dmg";
        break;
    case LocationForm::AbsoluteUrl:
        location = "http://127.0.0.1:" + port + "/files/Setup.dmg";
        break;
    case LocationForm::NetworkPath:
        location = "//127.0.0.1:" + port + "/files/Setup.dmg";
        break;
    }
    server.Serve("/get/latest", Redirect(GetParam().code, location));
    server.Serve("/files/Setup.dmg", Reply::Ok(body));

    client.Request(server.Url("/get/latest"), {});
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    EXPECT_EQ(client.GetStatusCode(), 200);
    EXPECT_EQ(client.GetExtension(), ".dmg");
    EXPECT_EQ(client.GetTotalSize(), 30000);
    EXPECT_EQ(ReadBody(), body);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_EQ(client.GetFinalUrl(), server.Url("/files/Setup.dmg"));
    EXPECT_EQ(server.RequestCount("/files/Setup.dmg"), 1u);
    EXPECT_TRUE(log.Contains("Redirect " + std::to_string(GetParam().code) + " from " + server.Url("/get/latest") +
                             " to " + server.Url("/files/Setup.dmg")))
        << log.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, HttpClientRedirectCodeTest,
    ::testing::Values(RedirectCase{301, LocationForm::AbsolutePath}, RedirectCase{302, LocationForm::AbsolutePath},
                      RedirectCase{303, LocationForm::AbsolutePath}, RedirectCase{307, LocationForm::AbsolutePath},
                      RedirectCase{308, LocationForm::AbsolutePath}, RedirectCase{301, LocationForm::RelativePath},
                      RedirectCase{302, LocationForm::RelativePath}, RedirectCase{307, LocationForm::RelativePath},
                      RedirectCase{302, LocationForm::AbsoluteUrl}, RedirectCase{308, LocationForm::AbsoluteUrl},
                      RedirectCase{302, LocationForm::NetworkPath}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) { return CaseName(info.param); });

// A chain /hop/N -> /hop/N-1 -> ... -> /hop/0, which is the file.
class HttpClientRedirectChainTest : public HttpClientRedirectTest
{
protected:
    void ServeChain(int hops)
    {
        for (int i = hops; i > 0; --i)
            server.Serve("/hop/" + std::to_string(i), Redirect(302, "/hop/" + std::to_string(i - 1)));
        server.Serve("/hop/0", Reply::Ok(body));
    }
};

TEST_F(HttpClientRedirectChainTest, FiveHopsAreFollowed)
{
    ServeChain(HttpClient::MaxRedirects);
    client.Request(server.Url("/hop/5"), {});
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    EXPECT_EQ(ReadBody(), body);
    EXPECT_EQ(server.Requests().size(), 6u);
}

TEST_F(HttpClientRedirectChainTest, SixthHopIsRefused)
{
    ServeChain(HttpClient::MaxRedirects + 1);
    client.Request(server.Url("/hop/6"), {});
    EXPECT_FALSE(client.IsSuccess());
    EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    EXPECT_FALSE(client.IsBodyPending());
    EXPECT_EQ(server.RequestCount("/hop/0"), 0u);
    EXPECT_EQ(server.Requests().size(), 6u);
    EXPECT_TRUE(log.Contains("Too many redirects (more than 5) from " + server.Url("/hop/6") + " refused"));
}

TEST_F(HttpClientRedirectChainTest, LoopEndsAtTheLimit)
{
    server.Serve("/loop", Redirect(307, "/loop"));
    client.Request(server.Url("/loop"), {});
    EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    EXPECT_EQ(server.RequestCount("/loop"), 6u);
}

struct UnfollowableCase
{
    const char* name;
    int code;
    const char* location;
    const char* logged;
};

class HttpClientUnfollowableTest : public HttpClientRedirectTest, public ::testing::WithParamInterface<UnfollowableCase>
{
};

TEST_P(HttpClientUnfollowableTest, IsAFailureWithoutBody)
{
    server.Serve("/r", Redirect(GetParam().code, GetParam().location));
    client.Request(server.Url("/r"), {});
    EXPECT_FALSE(client.IsSuccess());
    EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    EXPECT_FALSE(client.IsBodyPending());
    std::ostringstream out;
    EXPECT_EQ(client.ReadChunk(out), 0u);
    char buffer[64];
    EXPECT_EQ(client.ReadSome(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(log.Contains(GetParam().logged)) << log.Text();
    EXPECT_EQ(server.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, HttpClientUnfollowableTest,
    ::testing::Values(UnfollowableCase{"NoLocation", 302, "", "Redirect 302 without a Location from "},
                      UnfollowableCase{"Ftp", 301, "ftp://127.0.0.1/Setup.dmg",
                                       "Redirect 301 to an unsupported scheme refused: ftp://127.0.0.1/Setup.dmg"},
                      UnfollowableCase{"File", 307, "file:///etc/passwd",
                                       "Redirect 307 to an unsupported scheme refused: file:///etc/passwd"},
                      UnfollowableCase{"BadEscape", 302, "x%zz/y", "Redirect 302 to a bad Location x%zz/y refused"}),
    [](const ::testing::TestParamInfo<UnfollowableCase>& info) { return info.param.name; });

TEST_F(HttpClientRedirectTest, OtherRedirectionCodesAreRefusedAnswers)
{
    for (int code : {300, 304, 305})
    {
        SCOPED_TRACE(code);
        server.Serve("/r", Redirect(code, "/files/Setup.dmg"));
        server.Serve("/files/Setup.dmg", Reply::Ok(body));
        client.Request(server.Url("/r"), {});
        EXPECT_FALSE(client.IsSuccess());
        EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    }
    EXPECT_EQ(server.RequestCount("/files/Setup.dmg"), 0u);
}

TEST_F(HttpClientRedirectTest, ResumeKeepsItsRangeAndHeadersAcrossHops)
{
    server.Serve("/get/latest", Redirect(302, "/files/Setup.dmg"));
    server.Serve("/files/Setup.dmg", Reply::Ok(body));
    client.SetResumeOffset(10000);
    client.Request(server.Url("/get/latest"), {{"X-Velmora-Aff", "beta"}});
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
    {
        EXPECT_EQ(request.Header("range"), "bytes=10000-") << request.target;
        EXPECT_EQ(request.Header("x-velmora-aff"), "beta") << request.target;
    }
    EXPECT_EQ(client.GetStatusCode(), 206);
    EXPECT_EQ(client.GetTotalSize(), 30000);
    EXPECT_EQ(ReadBody(), body.substr(10000));
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

TEST_F(HttpClientRedirectTest, FollowsToAnotherHost)
{
    LoopbackHttpServer other;
    other.Serve("/mirror/Setup Final.pkg", Reply::Ok(body));
    server.Serve("/get/latest",
                 Redirect(302, "http://localhost:" + std::to_string(other.Port()) + "/mirror/Setup%20Final.pkg"));
    client.Request(server.Url("/get/latest"), {});
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    EXPECT_EQ(ReadBody(), body);
    EXPECT_EQ(other.LastRequest().target, "/mirror/Setup%20Final.pkg");
    EXPECT_EQ(other.LastRequest().Header("host"), "localhost:" + std::to_string(other.Port()));
    EXPECT_EQ(client.GetExtension(), ".pkg");
}

TEST_F(HttpClientRedirectTest, LocationWithASpaceGoesOutEscapedOnce)
{
    server.Serve("/r", Redirect(302, "/files/Velmora Setup.zip"));
    server.Serve("/files/Velmora Setup.zip", Reply::Ok(body));
    client.Request(server.Url("/r"), {});
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    EXPECT_EQ(server.LastRequest().target, "/files/Velmora%20Setup.zip");
}

TEST_F(HttpClientRedirectTest, PasswordOfTheUrlStaysOutOfTheLog)
{
    server.Serve("/r", Redirect(302, "/files/Setup.dmg"));
    server.Serve("/files/Setup.dmg", Reply::Ok(body));
    client.Request("http://alice:s3cr3t@127.0.0.1:" + std::to_string(server.Port()) + "/r", {});
    ASSERT_TRUE(client.IsSuccess());
    EXPECT_TRUE(log.Contains("Redirect 302 from http://***@127.0.0.1:")) << log.Text();
    EXPECT_FALSE(log.Contains("s3cr3t"));
    // The same server keeps the credentials.
    EXPECT_FALSE(server.LastRequest().Header("authorization").empty());
}

} // namespace
