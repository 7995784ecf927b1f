/*
 * Checks HttpClient against nginx for file names with a space, for redirects made by nginx itself
 * or by its configuration, and for reuse of a connection. The fixture's server offers the same
 * 100000 bytes under two paths, so a test compares whatever Fetch returns with body or its tail.
 * nginx's access log then shows which requests were really sent, including the redirected ones and
 * their ranges.
 */
#include "net/HttpClient.h"

#include "ClientReads.h"
#include "LogCapture.h"
#include "NginxFixture.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

// The client against a real nginx: its own redirects and file names that need escaping.
class NginxRedirectTest : public NginxFixture
{
protected:
    std::vector<std::pair<std::string, std::string>> Files() const override
    {
        // The second is a directory's index: nginx answers the directory asked for without its
        // slash with a 301 to it.
        return {{"/files/Velmora Setup.zip", body}, {"/latest/index.html", body}};
    }

    std::string Fetch(const std::string& url) { return FetchBody(client, url); }

    // Declared ahead of client, so the proxy setting is in place before the client exists and
    // outlasts it.
    ScopedEnvironment noHttpProxy{"http_proxy", ""};
    LogCapture log;
    HttpClient client;
    const std::string body = PatternBytes(100000, 8);
};

TEST_F(NginxRedirectTest, FileNameWithASpaceIsFound)
{
    // The first path is already escaped, the second is not. Both must reach the same file:
    // escaping the first again would ask for "%2520", and sending the second as it is would break
    // the request line.
    for (const std::string path : {"/files/Velmora%20Setup.zip", "/files/Velmora Setup.zip"})
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(Fetch(nginx->Url(path)), body) << log.Text();
        EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
        EXPECT_EQ(client.GetExtension(), ".zip");
    }
    EXPECT_EQ(nginx->AccessLog().find("404"), std::string::npos) << nginx->AccessLog();
    EXPECT_NE(nginx->AccessLog().find("GET /files/Velmora%20Setup.zip HTTP/1.1 200"), std::string::npos)
        << nginx->AccessLog();
}

TEST_F(NginxRedirectTest, OwnRedirectIsFollowed)
{
    EXPECT_EQ(Fetch(nginx->Url("/latest")), body) << log.Text();
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    // The final URL carries the slash that nginx added, so it is the address after the redirect
    // and not the one asked for.
    EXPECT_EQ(client.GetFinalUrl(), nginx->Url("/latest/"));
    EXPECT_TRUE(log.Contains("Redirect 301 from " + nginx->Url("/latest") + " to " + nginx->Url("/latest/")))
        << log.Text();
}

TEST_F(NginxRedirectTest, ConfiguredRedirectToTheFileIsFollowed)
{
    // As release hosts do: the permalink answers 302 with the file's real place.
    NginxServer redirecting("    location = /download/latest { return 302 /files/Velmora%20Setup.zip; }\n");
    ASSERT_TRUE(redirecting.IsRunning()) << redirecting.ErrorLog();
    // Written after the server has started, which works because nginx opens a file only when it is
    // requested.
    ASSERT_TRUE(WriteFile(redirecting.Root() + "/files/Velmora Setup.zip", body));
    EXPECT_EQ(Fetch(redirecting.Url("/download/latest")), body) << log.Text();
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    // The permalink has no extension, so ".zip" can only come from the address it leads to.
    EXPECT_EQ(client.GetExtension(), ".zip");
    EXPECT_NE(redirecting.AccessLog().find("GET /download/latest HTTP/1.1 302"), std::string::npos)
        << redirecting.AccessLog();
}

// The range goes out with both requests. nginx ignores it for the 301 but logs it, then answers
// the second request with 206 and the last 100000 - 60000 = 40000 bytes.
TEST_F(NginxRedirectTest, ResumeKeepsItsRangeThroughTheRedirect)
{
    client.SetResumeOffset(60000);
    EXPECT_EQ(Fetch(nginx->Url("/latest")), body.substr(60000)) << log.Text();
    EXPECT_EQ(client.GetStatusCode(), 206);
    EXPECT_EQ(client.GetTotalSize(), static_cast<std::int64_t>(body.size()));
    EXPECT_NE(nginx->AccessLog().find("GET /latest HTTP/1.1 301 range=bytes=60000-"), std::string::npos)
        << nginx->AccessLog();
    EXPECT_NE(nginx->AccessLog().find("GET /latest/ HTTP/1.1 206 range=bytes=60000-"), std::string::npos)
        << nginx->AccessLog();
}

TEST_F(NginxRedirectTest, ConnectionIsReusedAfterARangeAtTheEnd)
{
    // nginx sends a page with its 416; that page must not be taken for the next answer.
    client.SetResumeOffset(static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(Fetch(nginx->Url("/files/Velmora%20Setup.zip")), "");
    EXPECT_EQ(client.GetStatusCode(), 416);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    // Back to the beginning for the second request on the same client. If part of the 416 page
    // were still waiting on the connection, it would be read as the start of this answer, and the
    // comparison with body would fail.
    client.SetResumeOffset(0);
    EXPECT_EQ(Fetch(nginx->Url("/files/Velmora%20Setup.zip")), body) << log.Text();
}

} // namespace
