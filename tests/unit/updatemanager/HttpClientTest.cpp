#include "net/HttpClient.h"

#include "ClientReads.h"
#include "LogCapture.h"
#include "net/SSLContextInitializer.h"
#include "LoopbackHttpServer.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

std::string Base64(const std::string& text)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << text;
    encoder.close();
    return out.str();
}

class HttpClientTest : public ::testing::Test
{
protected:
    std::string ReadBody() { return ReadWholeBody(client); }

    // Port of a server that has already gone: nothing listens there any more.
    static unsigned short ClosedPort()
    {
        LoopbackHttpServer gone;
        const unsigned short port = gone.Port();
        gone.Stop();
        return port;
    }

    // Proxy settings of the machine must not reach the loopback servers; an empty value is none.
    ScopedEnvironment noHttpProxy{"http_proxy", ""};
    ScopedEnvironment noHttpsProxy{"https_proxy", ""};
    ScopedEnvironment noUpperHttpsProxy{"HTTPS_PROXY", ""};
    LogCapture log;
    LoopbackHttpServer server;
    HttpClient client;
};

TEST_F(HttpClientTest, NewClientIsEmpty)
{
    HttpClient fresh;
    EXPECT_FALSE(fresh.IsSuccess());
    EXPECT_EQ(fresh.GetStatus(), TransferStatus::Pending);
    EXPECT_EQ(fresh.GetProgress(), 0.0);
    EXPECT_EQ(fresh.GetTotalSize(), 0);
    EXPECT_EQ(fresh.GetExtension(), "");
    EXPECT_FALSE(fresh.IsBodyPending());
    std::ostringstream out;
    EXPECT_EQ(fresh.ReadChunk(out), 0u);
}

TEST_F(HttpClientTest, ReadsWholeBodyInChunks)
{
    const std::string body = PatternBytes(20000);
    server.Serve("/files/Setup.dmg", Reply::Ok(body));

    client.Request(server.Url("/files/Setup.dmg"), {});
    ASSERT_TRUE(client.IsSuccess());
    EXPECT_EQ(client.GetStatus(), TransferStatus::Pending);
    EXPECT_EQ(client.GetTotalSize(), 20000);
    EXPECT_EQ(client.GetExtension(), ".dmg");

    std::ostringstream out;
    ASSERT_TRUE(client.IsBodyPending());
    EXPECT_EQ(client.ReadChunk(out), HttpClient::ChunkSize);
    EXPECT_EQ(client.GetPosition(), 8192);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 8192.0 / 20000.0);
    while (client.IsBodyPending())
        client.ReadChunk(out);
    EXPECT_EQ(out.str(), body);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    EXPECT_EQ(server.LastRequest().Header("range"), "");
    EXPECT_EQ(server.LastRequest().method, "GET");
    EXPECT_TRUE(log.Contains("Request URI: /files/Setup.dmg\n"));
    EXPECT_TRUE(log.Contains("Response Header: HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n"));
}

TEST_F(HttpClientTest, UrlWithoutSchemeIsRequestedOverHttp)
{
    server.Serve("/x.zip", Reply::Ok("zip"));
    const std::string port = std::to_string(server.Port());
    // A port or user information after the first colon: no scheme, however the name looks.
    for (const std::string& url :
         {"127.0.0.1:" + port + "/x.zip", "localhost:" + port + "/x.zip", "al:pw@127.0.0.1:" + port + "/x.zip"})
    {
        SCOPED_TRACE(url);
        client.Request(url, {});
        ASSERT_TRUE(client.IsSuccess());
        EXPECT_EQ(ReadBody(), "zip");
        EXPECT_EQ(client.GetExtension(), ".zip");
    }
    EXPECT_EQ(server.LastRequest().Header("authorization"), "Basic " + Base64("al:pw"));
}

TEST_F(HttpClientTest, SessionIsReusedForSameHostAndPortOnly)
{
    server.Serve("/a", Reply::Ok("a"));
    client.Request(server.Url("/a"), {});
    const auto* first = client.GetSession();
    client.Request(server.Url("/a"), {});
    EXPECT_EQ(client.GetSession(), first);
    EXPECT_EQ(dynamic_cast<const Poco::Net::HTTPSClientSession*>(first), nullptr);

    client.Request("http://localhost:" + std::to_string(server.Port()) + "/a", {});
    EXPECT_NE(client.GetSession(), first);
    const auto* second = client.GetSession();

    LoopbackHttpServer other;
    other.Serve("/a", Reply::Ok("a"));
    client.Request("http://localhost:" + std::to_string(other.Port()) + "/a", {});
    EXPECT_NE(client.GetSession(), second);

    // An upper-case secure scheme selects a TLS session even for the same host and port.
    Velmora::UpdateManager::SSLContextInitializer tls;
    const auto* plain = client.GetSession();
    client.Request("HTTPS://localhost:" + std::to_string(other.Port()) + "/a", {});
    EXPECT_NE(dynamic_cast<const Poco::Net::HTTPSClientSession*>(client.GetSession()), nullptr);
    EXPECT_NE(client.GetSession(), plain);
    EXPECT_EQ(client.GetStatus(), TransferStatus::ConnectionFailed);
}

struct TargetCase
{
    const char* path;
    const char* expectedTarget;
};

class HttpClientTargetTest : public HttpClientTest, public ::testing::WithParamInterface<TargetCase>
{
};

TEST_P(HttpClientTargetTest, TargetIsEncodedOnce)
{
    client.Request(server.BaseUrl() + GetParam().path, {});
    EXPECT_EQ(server.LastRequest().target, GetParam().expectedTarget);
}

// What the URL holds goes on the wire; only what may not appear there is escaped, once.
INSTANTIATE_TEST_SUITE_P(
    Targets, HttpClientTargetTest,
    ::testing::Values(TargetCase{"", "/"}, TargetCase{"?x=1", "/?x=1"},
                      TargetCase{"/plain/file.dmg", "/plain/file.dmg"}, TargetCase{"/a b/c.dmg", "/a%20b/c.dmg"},
                      TargetCase{"/a%20b", "/a%20b"}, TargetCase{"/a%2Fb%3b", "/a%2Fb%3b"},
                      TargetCase{"/100%.zip", "/100%25.zip"}, TargetCase{"/q\"<>^`{|}", "/q%22%3C%3E%5E%60%7B%7C%7D"},
                      TargetCase{"/caf\xC3\xA9", "/caf%C3%A9"},
                      TargetCase{"/api/resources/soft/A;B/mac/latest", "/api/resources/soft/A;B/mac/latest"},
                      TargetCase{"/q?x=1;2,3&y=a%20b", "/q?x=1;2,3&y=a%20b"}, TargetCase{"/f.dmg#part", "/f.dmg"}));

TEST_F(HttpClientTest, UserInformationBecomesBasicCredentialsWithoutLoggingThePassword)
{
    server.Serve("/private", Reply::Ok("ok"));
    client.Request("http://alice:s3cr3t@127.0.0.1:" + std::to_string(server.Port()) + "/private", {});
    EXPECT_EQ(server.LastRequest().Header("authorization"), "Basic " + Base64("alice:s3cr3t"));
    EXPECT_TRUE(log.Contains("Authenticate with the URL's user information\n"));
    // The user may be a token, so it is hidden as well.
    EXPECT_FALSE(log.Contains("alice"));
    EXPECT_FALSE(log.Contains("s3cr3t"));

    client.Request("http://bob@127.0.0.1:" + std::to_string(server.Port()) + "/private", {});
    EXPECT_EQ(server.LastRequest().Header("authorization"), "Basic " + Base64("bob:"));
}

TEST_F(HttpClientTest, ExtraHeadersAreSent)
{
    server.Serve("/a", Reply::Ok("a"));
    client.Request(server.Url("/a"), {{"X-Velmora-Aff", "beta"}, {"Accept", "application/json"}});
    EXPECT_EQ(server.LastRequest().Header("x-velmora-aff"), "beta");
    EXPECT_EQ(server.LastRequest().Header("accept"), "application/json");
}

TEST_F(HttpClientTest, ResumeOffsetAsksForOpenEndedRange)
{
    const std::string body = PatternBytes(5000);
    server.Serve("/f.bin", Reply::Ok(body));
    client.SetResumeOffset(1000);
    client.Request(server.Url("/f.bin"), {});
    EXPECT_EQ(server.LastRequest().Header("range"), "bytes=1000-");
    ASSERT_TRUE(client.IsSuccess());
    EXPECT_EQ(client.GetStatusCode(), 206);
    EXPECT_EQ(client.GetTotalSize(), 5000);

    // Written at the resume offset, progress measures the whole resource.
    std::stringstream out;
    out << body.substr(0, 1000);
    while (client.IsBodyPending())
        client.ReadChunk(out);
    EXPECT_EQ(out.str(), body);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

TEST_F(HttpClientTest, RangeNotSatisfiableAtFullSizeIsAnEmptySuccess)
{
    server.Serve("/f.bin", Reply::Ok(PatternBytes(5000)));
    client.SetResumeOffset(5000);
    client.Request(server.Url("/f.bin"), {});
    EXPECT_TRUE(client.IsSuccess());
    EXPECT_EQ(client.GetTotalSize(), 5000);
    EXPECT_EQ(ReadBody(), "");
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

TEST_F(HttpClientTest, RangeNotSatisfiableForAnotherSizeFails)
{
    server.Serve("/f.bin", Reply::Ok(PatternBytes(5000)));
    client.SetResumeOffset(6000);
    client.Request(server.Url("/f.bin"), {});
    EXPECT_FALSE(client.IsSuccess());
    EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    EXPECT_TRUE(log.Contains("Request /f.bin failed,\n  response:\nHTTP/1.1 416"));
}

struct BadRangeCase
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    TransferStatus status;
    const char* logged;
};

class HttpClientBadRangeTest : public HttpClientTest, public ::testing::WithParamInterface<BadRangeCase>
{
};

TEST_P(HttpClientBadRangeTest, BadRangeAnswerFails)
{
    Reply reply = Reply::Status(416, "no");
    reply.headers = GetParam().headers;
    server.Serve("/f.bin", reply);
    client.SetResumeOffset(100);
    client.Request(server.Url("/f.bin"), {});
    EXPECT_FALSE(client.IsSuccess());
    EXPECT_EQ(client.GetStatus(), GetParam().status);
    EXPECT_TRUE(log.Contains(GetParam().logged)) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HttpClientBadRangeTest,
    ::testing::Values(
        BadRangeCase{"NoContentRange", {}, TransferStatus::ConnectionFailed, "Error connecting to http://127.0.0.1:"},
        BadRangeCase{"NoDigits",
                     {{"Content-Range", "bytes */abc"}},
                     TransferStatus::Failed,
                     "Bad response header: Content-Range: bytes */abc"},
        BadRangeCase{"TooLarge",
                     {{"Content-Range", "bytes */99999999999999999999999"}},
                     TransferStatus::Failed,
                     "Bad response header: Content-Range: bytes */99999999999999999999999"},
        BadRangeCase{"TwoToThe63",
                     {{"Content-Range", "bytes */9223372036854775808"}},
                     TransferStatus::Failed,
                     "Bad response header: Content-Range: bytes */9223372036854775808"},
        BadRangeCase{"TwoToThe64",
                     {{"Content-Range", "bytes */18446744073709551616"}},
                     TransferStatus::Failed,
                     "Bad response header: Content-Range: bytes */18446744073709551616"},
        BadRangeCase{"Negative",
                     {{"Content-Range", "bytes */-100"}},
                     TransferStatus::Failed,
                     "Bad response header: Content-Range: bytes */-100"}),
    [](const ::testing::TestParamInfo<BadRangeCase>& info) { return info.param.name; });

TEST_F(HttpClientTest, NotFoundIsLoggedWithHeadAndBody)
{
    server.Serve("/missing.dmg", Reply::Status(404, "<p>no such file</p>"));
    client.Request(server.Url("/missing.dmg"), {});
    EXPECT_FALSE(client.IsSuccess());
    EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    EXPECT_FALSE(client.IsBodyPending());
    EXPECT_TRUE(log.Contains("Request /missing.dmg failed,\n  response:\nHTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(log.Contains("<p>no such file</p>"));
}

TEST_F(HttpClientTest, AnswerWithoutContentLengthIsReadUntilClose)
{
    Reply reply = Reply::Ok(PatternBytes(3 * 8192));
    reply.sendContentLength = false;
    server.Serve("/stream", reply);
    client.Request(server.Url("/stream"), {});
    ASSERT_TRUE(client.IsSuccess());
    EXPECT_EQ(client.GetContentLength(), -1);
    EXPECT_TRUE(log.Contains("ContentLength not found in response of request /stream"));
    EXPECT_EQ(ReadBody(), reply.body);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_EQ(client.GetProgress(), 0.0);
}

struct DispositionCase
{
    const char* path;
    const char* disposition;
    const char* extension;
};

class HttpClientDispositionTest : public HttpClientTest, public ::testing::WithParamInterface<DispositionCase>
{
};

TEST_P(HttpClientDispositionTest, ExtensionComesFromDispositionOrPath)
{
    Reply reply = Reply::Ok("x");
    if (*GetParam().disposition)
        reply.headers = {{"Content-Disposition", GetParam().disposition}};
    server.Serve(GetParam().path, reply);
    client.Request(server.Url(GetParam().path), {});
    EXPECT_EQ(client.GetExtension(), GetParam().extension);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HttpClientDispositionTest,
    ::testing::Values(DispositionCase{"/get/file.zip", "attachment; filename=Setup_1_2.dmg", ".dmg"},
                      DispositionCase{"/get/file.zip", "attachment; filename=\"Product Installer.dmg\"", ".dmg"},
                      DispositionCase{"/get/file.zip", "attachment; FileName=Setup.pkg", ".pkg"},
                      DispositionCase{"/get/file.zip", "ATTACHMENT; FILENAME=\"a b.dmg\"", ".dmg"},
                      DispositionCase{"/get/file.zip", "attachment; filename*=UTF-8''Product.dmg", ".dmg"},
                      DispositionCase{"/get/file.zip", "attachment; filename*=UTF-8''Product%20Setup%2Epkg", ".pkg"},
                      DispositionCase{"/get/file.zip",
                                      "attachment; filename=\"fallback.tar\"; Filename*=utf-8'en'Produkt%C3%A9.dmg",
                                      ".dmg"},
                      DispositionCase{"/get/file.zip", "attachment; filename*=UTF-8''%ZZ.pkg; filename=b.dmg", ".dmg"},
                      DispositionCase{"/get/file.zip", "attachment; filename=\"dir/Setup.dmg\"", ".dmg"},
                      DispositionCase{"/get/file.zip", "attachment; filename=\"Setup.dmg/x\"", ".zip"},
                      DispositionCase{"/get/file.zip", "inline; filename=\"my.setup.dmg\"; size=12", ".dmg"},
                      DispositionCase{"/get/file.zip", "attachment; filename=\"Setup_1.2.dmg\"", ".dmg"},
                      DispositionCase{"/get/file.zip", "attachment;filename=\"Setup\"", ".zip"},
                      DispositionCase{"/get/file.zip", "", ".zip"}, DispositionCase{"/get/archive.tar.gz", "", ".gz"},
                      DispositionCase{"/get/noext", "", ""}, DispositionCase{"/", "", ""}));

struct BreakCase
{
    const char* name;
    Reply::Cut cut;
    bool contentLength;
    TransferStatus status;
};

class HttpClientBreakTest : public HttpClientTest, public ::testing::WithParamInterface<BreakCase>
{
};

TEST_P(HttpClientBreakTest, BodyBreakingOffIsReported)
{
    Reply reply = Reply::Ok(PatternBytes(50000));
    reply.cut = GetParam().cut;
    reply.cutAfter = 20000;
    reply.sendContentLength = GetParam().contentLength;
    server.Serve("/f", reply);
    client.Request(server.Url("/f"), {});
    ASSERT_TRUE(client.IsSuccess());
    const std::string body = ReadBody();
    EXPECT_LE(body.size(), 20000u);
    EXPECT_EQ(client.GetStatus(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, HttpClientBreakTest,
    ::testing::Values(BreakCase{"CleanCloseBeforeLength", Reply::Cut::Close, true, TransferStatus::Interrupted},
                      BreakCase{"ResetBeforeLength", Reply::Cut::Reset, true, TransferStatus::Interrupted},
                      BreakCase{"CleanCloseWithoutLength", Reply::Cut::Close, false, TransferStatus::Complete},
                      BreakCase{"ResetWithoutLength", Reply::Cut::Reset, false, TransferStatus::Failed}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return info.param.name; });

TEST_F(HttpClientTest, UnreachableServerFailsToConnect)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    client.Request(url, {});
    EXPECT_FALSE(client.IsSuccess());
    EXPECT_EQ(client.GetStatus(), TransferStatus::ConnectionFailed);
    EXPECT_FALSE(client.IsBodyPending());
    EXPECT_TRUE(log.Contains("Error connecting to " + url + ": "));
}

TEST_F(HttpClientTest, FailedWriteMakesPositionNegative)
{
    server.Serve("/f", Reply::Ok(PatternBytes(10000)));
    client.Request(server.Url("/f"), {});
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    while (client.IsBodyPending())
        client.ReadChunk(out);
    EXPECT_EQ(client.GetPosition(), -1);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

} // namespace

// ReadSome: the body in large pieces straight from the connection, framed as ReadChunk frames it.
class HttpClientReadSomeTest : public HttpClientTest
{
protected:
    static constexpr std::size_t Capacity = 64 * 1024;

    // Reads the body with ReadSome; records the largest piece and checks no call overfills.
    std::string ReadAll(std::size_t capacity = Capacity)
    {
        std::string body;
        const std::int64_t before = client.GetBytesRead();
        std::vector<char> buffer(capacity + 16, '\xEE');
        while (client.IsBodyPending())
        {
            const std::size_t count = client.ReadSome(buffer.data(), capacity);
            EXPECT_LE(count, capacity);
            EXPECT_EQ(buffer[capacity], '\xEE') << "wrote past the capacity";
            largest = std::max(largest, count);
            body.append(buffer.data(), count);
            EXPECT_EQ(client.GetBytesRead(), before + static_cast<std::int64_t>(body.size()));
        }
        return body;
    }

    std::size_t largest = 0;
};

struct FramingCase
{
    const char* name;
    std::size_t size;
    // Content-Length sent instead of the real one ("" = the real one).
    const char* contentLength;
    bool sendContentLength;
    bool chunked;
    Reply::Cut cut;
    std::size_t cutAfter;
    std::size_t expectedSize;
    std::int64_t expectedContentLength;
    TransferStatus status;
};

class HttpClientFramingTest : public HttpClientReadSomeTest, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P(HttpClientFramingTest, BodyEndsWhereItsFramingSays)
{
    const FramingCase& c = GetParam();
    Reply reply = Reply::Ok(PatternBytes(c.size, 7));
    reply.contentLength = c.contentLength;
    reply.sendContentLength = c.sendContentLength;
    reply.chunked = c.chunked;
    reply.cut = c.cut;
    reply.cutAfter = c.cutAfter;
    server.Serve("/f.bin", reply);

    client.Request(server.Url("/f.bin"), {});
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    EXPECT_EQ(client.GetContentLength(), c.expectedContentLength);
    const std::string body = ReadAll();
    EXPECT_EQ(body, reply.body.substr(0, c.expectedSize));
    EXPECT_EQ(client.GetStatus(), c.status);
    EXPECT_EQ(client.GetPosition(), static_cast<std::int64_t>(c.expectedSize));
    EXPECT_FALSE(client.IsBodyPending());
    EXPECT_EQ(client.ReadSome(nullptr, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Framings, HttpClientFramingTest,
    ::testing::Values(FramingCase{"ExactLength", 300000, "", true, false, Reply::Cut::None, 0, 300000, 300000,
                                  TransferStatus::Complete},
                      FramingCase{"NothingPastTheLength", 50000, "1000", true, false, Reply::Cut::None, 0, 1000, 1000,
                                  TransferStatus::Complete},
                      FramingCase{"EmptyBody", 0, "", true, false, Reply::Cut::None, 0, 0, 0, TransferStatus::Complete},
                      FramingCase{"EarlyCloseIsInterrupted", 50000, "", true, false, Reply::Cut::Close, 20000, 20000,
                                  50000, TransferStatus::Interrupted},
                      FramingCase{"ResetIsInterrupted", 50000, "", true, false, Reply::Cut::Reset, 20000, 20000, 50000,
                                  TransferStatus::Interrupted},
                      FramingCase{"CloseEndsABodyWithoutLength", 100000, "", false, false, Reply::Cut::None, 0, 100000,
                                  -1, TransferStatus::Complete},
                      FramingCase{"Chunked", 100000, "", false, true, Reply::Cut::None, 0, 100000, -1,
                                  TransferStatus::Complete},
                      FramingCase{"ChunkedClosedBeforeItsLastChunkFails", 50000, "", false, true, Reply::Cut::Close,
                                  20000, 20000, -1, TransferStatus::Failed},
                      FramingCase{"ChunkedResetFails", 50000, "", false, true, Reply::Cut::Reset, 20000, 20000, -1,
                                  TransferStatus::Failed}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

TEST_F(HttpClientReadSomeTest, TakesWhatTheConnectionHoldsInOneCall)
{
    // The whole body waits in the socket before the first read, so one receive can take a full
    // buffer; POCO's body stream would hand over 4 KiB at a time.
    const std::size_t size = 512 * 1024;
    Reply reply = Reply::Ok(PatternBytes(size + 1, 3));
    reply.cut = Reply::Cut::Stall;
    reply.cutAfter = size;
    server.Serve("/big.bin", reply);
    client.Request(server.Url("/big.bin"), {});
    ASSERT_TRUE(client.IsSuccess());
    server.WaitForStall();
    ASSERT_EQ(server.StalledCount(), 1u);

    std::vector<char> buffer(Capacity);
    std::size_t got = 0;
    for (int i = 0; i < 3; ++i)
    {
        const std::size_t count = client.ReadSome(buffer.data(), buffer.size());
        largest = std::max(largest, count);
        got += count;
    }
    EXPECT_EQ(largest, Capacity);
    server.ReleaseStalls();
    const std::string rest = ReadAll();
    EXPECT_EQ(got + rest.size(), size + 1);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

TEST_F(HttpClientReadSomeTest, ResumedBodyCountsFromTheOffsetAndMixesWithReadChunk)
{
    const std::string whole = PatternBytes(100000, 9);
    server.Serve("/f.bin", Reply::Ok(whole));
    client.SetResumeOffset(30000);
    client.Request(server.Url("/f.bin"), {});
    ASSERT_TRUE(client.IsSuccess());
    ASSERT_EQ(client.GetStatusCode(), 206);

    std::vector<char> buffer(1000);
    const std::size_t first = client.ReadSome(buffer.data(), buffer.size());
    ASSERT_GT(first, 0u);
    EXPECT_EQ(client.GetPosition(), 30000 + static_cast<std::int64_t>(first));
    EXPECT_DOUBLE_EQ(client.GetProgress(), (30000.0 + first) / 100000.0);

    std::stringstream out;
    out << whole.substr(0, 30000) << std::string(buffer.data(), first);
    ASSERT_EQ(client.ReadChunk(out), HttpClient::ChunkSize);
    EXPECT_EQ(client.GetPosition(), 30000 + static_cast<std::int64_t>(first + HttpClient::ChunkSize));
    out << ReadAll(7);
    EXPECT_EQ(out.str(), whole);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    EXPECT_EQ(client.GetBytesRead(), 70000);
}

TEST_F(HttpClientTest, IdentifiesItselfWithTheProgramVersion)
{
    server.Serve("/a", Reply::Ok("a"));
    client.Request(server.Url("/a"), {});
    const std::string agent = server.LastRequest().Header("user-agent");
    const std::string prefix = "VelmoraUpdater/";
    const std::string suffix = " (Linux)";
    ASSERT_GT(agent.size(), prefix.size() + suffix.size()) << agent;
    EXPECT_EQ(agent.substr(0, prefix.size()), prefix);
    EXPECT_EQ(agent.substr(agent.size() - suffix.size()), suffix);
    const std::string version = agent.substr(prefix.size(), agent.size() - prefix.size() - suffix.size());
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}

TEST_F(HttpClientTest, SilentServerIsGivenUpAfterTheIdleTimeOut)
{
    server.Serve("/a", Reply::Ok("a"));
    client.Request(server.Url("/a"), {});
    ASSERT_NE(client.GetSession(), nullptr);
    EXPECT_EQ(client.GetSession()->getTimeout(), Poco::Timespan(HttpClient::IdleReadTimeoutSeconds, 0));
    EXPECT_EQ(HttpClient::IdleReadTimeoutSeconds, 30);
    EXPECT_EQ(HttpClient::ConnectTimeoutSeconds, 15);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreRequested)
{
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
    for (const std::string& url :
         {"ftp://" + hostPort + "/Setup.dmg", "FTP://" + hostPort + "/Setup.dmg", "ftp:" + hostPort + "/Setup.dmg",
          std::string("file:///etc/passwd"), std::string("file:/etc/passwd"), "gopher://" + hostPort + "/"})
    {
        SCOPED_TRACE(url);
        log.Clear();
        client.Request(url, {});
        EXPECT_FALSE(client.IsSuccess());
        EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
        EXPECT_FALSE(client.IsBodyPending());
        EXPECT_TRUE(log.Contains("Unsupported URL scheme, not requested: " + url)) << log.Text();
    }
    EXPECT_TRUE(server.Requests().empty());
}

struct BadHeadCase
{
    const char* name;
    int status;
    const char* contentLength;
    std::int64_t resumeOffset;
    const char* logged;
};

class HttpClientBadHeadTest : public HttpClientTest, public ::testing::WithParamInterface<BadHeadCase>
{
};

TEST_P(HttpClientBadHeadTest, AnswerIsAFailureAndNoBody)
{
    const BadHeadCase& c = GetParam();
    Reply reply = Reply::Status(c.status, "body that must not be taken");
    reply.contentLength = c.contentLength;
    server.Serve("/f.bin", reply);
    client.SetResumeOffset(c.resumeOffset);
    client.Request(server.Url("/f.bin"), {});
    EXPECT_FALSE(client.IsSuccess());
    EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    EXPECT_FALSE(client.IsBodyPending());
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_EQ(client.GetPosition(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, HttpClientBadHeadTest,
    ::testing::Values(BadHeadCase{"NegativeLength", 200, "-5", 0, "Bad response header: Content-Length: -5"},
                      BadHeadCase{"MinusOneLength", 200, "-1", 0, "Bad response header: Content-Length: -1"},
                      BadHeadCase{"LengthPastTwoToThe63OnAResume", 200, "9223372036854775807", 1000,
                                  "Bad response header: Content-Length: 9223372036854775807 (resume offset 1000)"},
                      BadHeadCase{"LengthOfTwoToThe63", 200, "9223372036854775808", 0, "Bad response head from "},
                      BadHeadCase{"LengthNotANumber", 200, "12abc", 0, "Bad response head from "},
                      BadHeadCase{"Status600", 600, "", 0, "HTTP/1.1 600 Unknown"},
                      BadHeadCase{"Status99", 99, "", 0, "HTTP/1.1 99 Unknown"},
                      BadHeadCase{"Status999", 999, "", 0, "HTTP/1.1 999 Unknown"}),
    [](const ::testing::TestParamInfo<BadHeadCase>& info) { return info.param.name; });

TEST_F(HttpClientTest, StatusOutsideTheRangeIsLoggedAsBad)
{
    server.Serve("/f", Reply::Status(600, "x"));
    client.Request(server.Url("/f"), {});
    EXPECT_TRUE(log.Contains("Bad response status from " + server.Url("/f") + ": HTTP/1.1 600 Unknown")) << log.Text();
    EXPECT_EQ(client.GetStatusCode(), 0);
}

TEST_F(HttpClientTest, ChunkedResumeHasNoKnownSize)
{
    const std::string whole = PatternBytes(40000, 5);
    Reply reply = Reply::Ok(whole);
    reply.chunked = true;
    reply.chunkSize = 3000;
    server.Serve("/f.bin", reply);
    client.SetResumeOffset(10000);
    client.Request(server.Url("/f.bin"), {});
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    EXPECT_EQ(client.GetStatusCode(), 206);
    EXPECT_EQ(client.GetContentLength(), -1);
    EXPECT_EQ(client.GetTotalSize(), -1);
    EXPECT_EQ(ReadBody(), whole.substr(10000));
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

// Abort from another thread while the client waits on a silent server.
class HttpClientAbortTest : public HttpClientTest
{
protected:
    // Calls Abort once the server holds an answer back, as a user's stop would.
    std::thread AbortWhenStalled() { return Velmora::Test::AbortWhenStalled(client, server); }

    // Generous: the idle time-out (30 s) is what a broken Abort would wait for.
    static constexpr std::chrono::seconds Bound{5};
};

TEST_F(HttpClientAbortTest, StalledBodyReadEndsInterrupted)
{
    for (const bool some : {false, true})
    {
        SCOPED_TRACE(some ? "ReadSome" : "ReadChunk");
        client.ResetAbort();
        Reply reply = Reply::Ok(PatternBytes(100000));
        reply.cut = Reply::Cut::Stall;
        reply.cutAfter = 1000;
        server.Serve(some ? "/some.bin" : "/chunk.bin", reply);
        client.Request(server.Url(some ? "/some.bin" : "/chunk.bin"), {});
        ASSERT_TRUE(client.IsSuccess());

        std::thread aborter = AbortWhenStalled();
        const auto start = std::chrono::steady_clock::now();
        std::ostringstream out;
        std::vector<char> buffer(64 * 1024);
        std::size_t received = 0;
        while (client.IsBodyPending())
            received += some ? client.ReadSome(buffer.data(), buffer.size()) : client.ReadChunk(out);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        aborter.join();
        EXPECT_LT(elapsed, Bound);
        EXPECT_EQ(client.GetStatus(), TransferStatus::Interrupted);
        EXPECT_EQ(received, 1000u);
        EXPECT_TRUE(log.Contains("aborted")) << log.Text();
    }
}

TEST_F(HttpClientAbortTest, ReadChunkStopsAtTheContentLengthWhenTheBodyArrivesInPieces)
{
    // The first receive of the chunk gets the 500 bytes sent before the stall; the second must
    // take only what is left of the length, not a chunk's worth of what follows.
    Reply reply = Reply::Ok(PatternBytes(50000, 3));
    reply.contentLength = "1000";
    reply.cut = Reply::Cut::Stall;
    reply.cutAfter = 500;
    server.Serve("/f.bin", reply);
    client.Request(server.Url("/f.bin"), {});
    ASSERT_TRUE(client.IsSuccess());

    std::thread releaser([this] {
        server.WaitForStall();
        // Give the reader time to take the first piece and block in its next receive.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server.ReleaseStalls();
    });
    const std::string body = ReadBody();
    releaser.join();
    EXPECT_EQ(body, reply.body.substr(0, 1000));
    EXPECT_EQ(client.GetBytesRead(), 1000);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

TEST_F(HttpClientAbortTest, RequestWaitingForTheHeadEndsInterrupted)
{
    Reply reply = Reply::Ok("late");
    reply.stallBeforeHead = true;
    server.Serve("/late", reply);
    std::thread aborter = AbortWhenStalled();
    const auto start = std::chrono::steady_clock::now();
    client.Request(server.Url("/late"), {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    aborter.join();
    EXPECT_LT(elapsed, Bound);
    EXPECT_FALSE(client.IsSuccess());
    EXPECT_EQ(client.GetStatus(), TransferStatus::Interrupted);
    EXPECT_FALSE(client.IsBodyPending());
}

TEST_F(HttpClientAbortTest, ConnectWaitingForTheServerEndsInterrupted)
{
    // A listener with a full backlog that never accepts: the next connect waits for its time-out.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0), 0);
    Poco::Net::StreamSocket first;
    first.connect(listener.address());
    std::thread aborter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.Abort();
    });
    const auto start = std::chrono::steady_clock::now();
    client.Request("http://127.0.0.1:" + std::to_string(listener.address().port()) + "/x", {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    aborter.join();
    EXPECT_LT(elapsed, Bound);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Interrupted) << log.Text();
}

TEST_F(HttpClientAbortTest, AbortHoldsUntilReset)
{
    server.Serve("/a", Reply::Ok("a"));
    client.Abort();
    EXPECT_TRUE(client.IsAborted());
    client.Request(server.Url("/a"), {});
    EXPECT_EQ(client.GetStatus(), TransferStatus::Interrupted);
    EXPECT_EQ(server.RequestCount("/a"), 0u);

    client.ResetAbort();
    EXPECT_FALSE(client.IsAborted());
    client.Request(server.Url("/a"), {});
    EXPECT_EQ(ReadBody(), "a");
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

TEST_F(HttpClientAbortTest, FinishedBodyStaysComplete)
{
    server.Serve("/a", Reply::Ok("whole"));
    client.Request(server.Url("/a"), {});
    std::ostringstream out;
    client.ReadChunk(out);
    client.Abort();
    EXPECT_FALSE(client.IsBodyPending());
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_EQ(out.str(), "whole");
}

// A loopback server standing in for a proxy records what reaches it; a real proxy is tested
// against tinyproxy in the network integration tests.
class HttpClientProxyTest : public HttpClientTest
{
protected:
    std::string OriginUrl(const std::string& host) const
    {
        return "http://" + host + ":" + std::to_string(server.Port()) + "/file.dmg";
    }

    void ServeBoth(const std::string& host)
    {
        server.Serve("/file.dmg", Reply::Ok("direct"));
        proxy.Serve(OriginUrl(host), Reply::Ok("proxied"));
    }

    std::string Fetch(const std::string& url)
    {
        client.Request(url, {});
        return ReadBody();
    }

    std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxy.Port()); }

    LoopbackHttpServer proxy;
};

TEST_F(HttpClientProxyTest, HttpProxyGetsTheAbsoluteUrlAndItsCredentials)
{
    ServeBoth("127.0.0.1");
    ScopedEnvironment setting("http_proxy", "http://al%40ice:pa%3Ass@127.0.0.1:" + std::to_string(proxy.Port()));
    EXPECT_EQ(Fetch(OriginUrl("127.0.0.1")), "proxied") << log.Text();
    EXPECT_EQ(proxy.LastRequest().target, OriginUrl("127.0.0.1"));
    EXPECT_EQ(proxy.LastRequest().Header("proxy-authorization"), "Basic " + Base64("al@ice:pa:ss"));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(log.Contains("pa%3Ass"));
}

TEST_F(HttpClientProxyTest, SettingWithoutSchemeIsAnHttpProxy)
{
    ServeBoth("127.0.0.1");
    ScopedEnvironment setting("http_proxy", "127.0.0.1:" + std::to_string(proxy.Port()));
    EXPECT_EQ(Fetch(OriginUrl("127.0.0.1")), "proxied");
    EXPECT_EQ(proxy.LastRequest().Header("proxy-authorization"), "");
}

TEST_F(HttpClientProxyTest, UpperCaseHttpProxyIsIgnoredAsCurlDoes)
{
    // A CGI program gets HTTP_PROXY from a request's "Proxy:" header, so it is never trusted.
    ServeBoth("127.0.0.1");
    ScopedEnvironment setting("HTTP_PROXY", ProxyUrl());
    EXPECT_EQ(Fetch(OriginUrl("127.0.0.1")), "direct");
    EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(HttpClientProxyTest, HttpsProxyIsNotUsedForHttp)
{
    ServeBoth("127.0.0.1");
    ScopedEnvironment setting("https_proxy", ProxyUrl());
    EXPECT_EQ(Fetch(OriginUrl("127.0.0.1")), "direct");
}

TEST_F(HttpClientProxyTest, ProxyThatCannotBeUsedFailsTheRequestWithoutShowingItsCredentials)
{
    ServeBoth("127.0.0.1");
    const std::string port = std::to_string(proxy.Port());
    const struct
    {
        std::string setting;
        std::string logged;
    } cases[] = {
        {"socks5://127.0.0.1:" + port, "Unsupported proxy socks5://127.0.0.1:" + port + " (only http:// proxies)"},
        {"socks5://al:s3cr3t@127.0.0.1:" + port, "Unsupported proxy socks5://***@127.0.0.1:" + port},
        // Without a scheme it is quoted with the one it is taken for.
        {"al:s3cr3t@127.0.0.1:none", "Unusable proxy http://***@127.0.0.1:none: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.setting);
        log.Clear();
        ScopedEnvironment setting("http_proxy", c.setting);
        client.Request(OriginUrl("127.0.0.1"), {});
        EXPECT_EQ(client.GetStatus(), TransferStatus::ConnectionFailed);
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        EXPECT_FALSE(log.Contains("s3cr3t")) << log.Text();
        EXPECT_EQ(client.GetFailureReason().find("s3cr3t"), std::string::npos) << client.GetFailureReason();
    }
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(HttpClientProxyTest, ChangedSettingTakesANewSession)
{
    ServeBoth("127.0.0.1");
    EXPECT_EQ(Fetch(OriginUrl("127.0.0.1")), "direct");
    ScopedEnvironment setting("http_proxy", ProxyUrl());
    EXPECT_EQ(Fetch(OriginUrl("127.0.0.1")), "proxied");
}

struct NoProxyCase
{
    const char* name;
    const char* variable;
    const char* value;
    const char* host;
    bool proxied;
};

class HttpClientNoProxyTest : public HttpClientProxyTest, public ::testing::WithParamInterface<NoProxyCase>
{
};

TEST_P(HttpClientNoProxyTest, ListDecidesWhoGoesDirect)
{
    const NoProxyCase& c = GetParam();
    ServeBoth(c.host);
    ScopedEnvironment lower("no_proxy", "");
    ScopedEnvironment upper("NO_PROXY", "");
    ScopedEnvironment list(c.variable, c.value);
    ScopedEnvironment setting("http_proxy", ProxyUrl());
    EXPECT_EQ(Fetch(OriginUrl(c.host)), c.proxied ? "proxied" : "direct");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HttpClientNoProxyTest,
    ::testing::Values(NoProxyCase{"Empty", "no_proxy", "", "localhost", true},
                      NoProxyCase{"Star", "no_proxy", "*", "localhost", false},
                      NoProxyCase{"Name", "no_proxy", "localhost", "localhost", false},
                      NoProxyCase{"NameIgnoresCase", "no_proxy", "LocalHost", "localhost", false},
                      NoProxyCase{"LeadingDot", "no_proxy", ".localhost", "localhost", false},
                      NoProxyCase{"InAList", "no_proxy", "example.com, localhost", "localhost", false},
                      NoProxyCase{"UpperCaseVariable", "NO_PROXY", "localhost", "localhost", false},
                      NoProxyCase{"OtherNames", "no_proxy", "example.com,.example.org", "localhost", true},
                      NoProxyCase{"SuffixNotAtADot", "no_proxy", "calhost", "localhost", true},
                      NoProxyCase{"Address", "no_proxy", "127.0.0.1", "127.0.0.1", false},
                      NoProxyCase{"PartOfAnAddress", "no_proxy", "0.0.1", "127.0.0.1", true},
                      NoProxyCase{"LoopbackIsNotImplied", "no_proxy", "example.com", "127.0.0.1", true},
                      NoProxyCase{"AddressBlock", "no_proxy", "127.0.0.0/8", "127.0.0.1", false},
                      NoProxyCase{"AddressBlockInAList", "no_proxy", "::1, 10.0.0.0/8,127.0.0.0/8", "127.0.0.1", false},
                      NoProxyCase{"OtherAddressBlock", "no_proxy", "10.0.0.0/8", "127.0.0.1", true},
                      NoProxyCase{"AddressBlockIsNoName", "no_proxy", "127.0.0.0/8", "localhost", true}),
    [](const ::testing::TestParamInfo<NoProxyCase>& info) { return info.param.name; });
