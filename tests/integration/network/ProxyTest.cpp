/*
 * Checks that HttpClient obeys the proxy environment variables by sending real downloads through
 * tinyproxy. The fixture prepares a plain and a TLS server that hold the same file and blanks the
 * proxy variables; a test then starts a proxy, sets the variables it needs and fetches. Evidence
 * comes from three sides: bytes and status at the client, headers received by the server, and the
 * proxy's own log. Later cases cover credentials, resuming across a redirect, and aborting a
 * stalled download.
 */
#include "net/HttpClient.h"
#include "net/SSLContextInitializer.h"

#include "ClientReads.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "NetworkPeers.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"
#include "TestCertificate.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/SSLManager.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

// Requests through a real proxy (Debian's tinyproxy) to loopback servers of the test. Each case
// runs in its own process, so each gets a fresh TLS context.
class ProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also skips the test body, so no test runs without a proxy to talk to.
        if (!TinyProxy::Available())
            GTEST_SKIP() << "tinyproxy is not installed";
        // The secure server uses a certificate made for the test, so the client context must trust
        // it before the first HTTPS request.
        Poco::Net::SSLManager::instance().defaultClientContext()->addCertificateAuthority(
            Poco::Crypto::X509Certificate(certificate.CertificatePath()));
        plain.Serve("/files/Setup.dmg", Reply::Ok(body));
        secure.Serve("/files/Setup.dmg", Reply::Ok(body));
    }

    std::unique_ptr<TinyProxy> StartProxy(const std::string& user = std::string(),
                                          const std::string& password = std::string())
    {
        // Only the TLS server's port is passed; plain requests to the other server work without
        // theirs being listed.
        auto proxy = std::make_unique<TinyProxy>(std::vector<unsigned short>{secure.Port()}, user, password);
        // EXPECT rather than ASSERT, which returns without a value and would not compile in a
        // function that returns a pointer.
        EXPECT_TRUE(proxy->IsRunning()) << proxy->Log();
        return proxy;
    }

    std::string Fetch(const std::string& url) { return FetchBody(client, url); }

    // Declared first, so the machine's own proxy settings are replaced before the servers and the
    // client are built.
    ScopedEnvironment httpProxy{"http_proxy", ""};
    ScopedEnvironment httpsProxy{"https_proxy", ""};
    ScopedEnvironment upperHttpsProxy{"HTTPS_PROXY", ""};
    ScopedEnvironment noProxy{"no_proxy", ""};
    ScopedEnvironment upperNoProxy{"NO_PROXY", ""};
    LogCapture log;
    TemporaryDirectory directory;
    Velmora::UpdateManager::SSLContextInitializer tls;
    // Members are built in declaration order: the certificate needs the directory, and the secure
    // server below needs the certificate's files.
    TestCertificate certificate{directory.Path()};
    LoopbackHttpServer plain;
    LoopbackHttpServer secure{certificate.CertificatePath(), certificate.KeyPath()};
    HttpClient client;
    const std::string body = PatternBytes(200000, 4);
};

TEST_F(ProxyTest, HttpGoesThroughTheProxy)
{
    auto proxy = StartProxy();
    // The client already exists at this point, so the test passes only if the variable is read
    // after construction.
    ScopedEnvironment setting("http_proxy", proxy->Url());
    EXPECT_EQ(Fetch(plain.Url("/files/Setup.dmg")), body) << log.Text() << proxy->Log();
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    const ReceivedRequest request = plain.LastRequest();
    EXPECT_NE(request.Header("via").find("tinyproxy"), std::string::npos) << request.Header("via");
    EXPECT_NE(request.Header("user-agent").find("VelmoraUpdater/"), std::string::npos);
    // A client asks a proxy for the full URL, not just the path, so the log must show scheme, host
    // and port.
    EXPECT_NE(proxy->Log().find("GET " + plain.Url("/files/Setup.dmg")), std::string::npos) << proxy->Log();
}

TEST_F(ProxyTest, HttpsGoesThroughAConnectTunnel)
{
    auto proxy = StartProxy();
    ScopedEnvironment setting("https_proxy", proxy->Url());
    EXPECT_EQ(Fetch(secure.Url("/files/Setup.dmg")), body) << log.Text() << proxy->Log();
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_NE(proxy->Log().find("CONNECT 127.0.0.1:" + std::to_string(secure.Port())), std::string::npos)
        << proxy->Log();
    // Inside the tunnel the server sees the client's own request, not the proxy's.
    EXPECT_EQ(secure.LastRequest().target, "/files/Setup.dmg");
    EXPECT_EQ(secure.LastRequest().Header("via"), "");
}

TEST_F(ProxyTest, UpperCaseHttpsProxyIsHonoured)
{
    auto proxy = StartProxy();
    // Lower-case https_proxy stays as the fixture left it, so the address can come only from the
    // upper-case name.
    ScopedEnvironment setting("HTTPS_PROXY", proxy->Url());
    EXPECT_EQ(Fetch(secure.Url("/files/Setup.dmg")), body) << log.Text();
    EXPECT_NE(proxy->Log().find("CONNECT 127.0.0.1:"), std::string::npos) << proxy->Log();
}

TEST_F(ProxyTest, NoProxyGoesDirect)
{
    auto proxy = StartProxy();
    ScopedEnvironment http("http_proxy", proxy->Url());
    ScopedEnvironment https("https_proxy", proxy->Url());
    // A name list, an address block as curl takes it, and a block limited to the servers' ports.
    for (const std::string& value : {std::string("example.com,127.0.0.1"), std::string("127.0.0.0/8"),
                                     "::1, 10.0.0.0/8, 127.0.0.0/8:" + std::to_string(plain.Port()) +
                                         ",127.0.0.0/8:" + std::to_string(secure.Port())})
    {
        SCOPED_TRACE("no_proxy=" + value);
        ScopedEnvironment list("no_proxy", value);
        EXPECT_EQ(Fetch(plain.Url("/files/Setup.dmg")), body) << log.Text();
        EXPECT_EQ(Fetch(secure.Url("/files/Setup.dmg")), body) << log.Text();
        EXPECT_EQ(plain.LastRequest().Header("via"), "");
        // Tinyproxy logs such a line per request. The whole log is searched, so a leak in an
        // earlier round fails the later ones too.
        EXPECT_EQ(proxy->Log().find("Request (file descriptor"), std::string::npos) << proxy->Log();
    }
}

TEST_F(ProxyTest, CredentialsFromTheProxyUrlAreSent)
{
    auto proxy = StartProxy("updater", "s3cr3t");
    {
        ScopedEnvironment setting("http_proxy", proxy->Url());
        // The returned body is ignored: without credentials the proxy answers 407 itself, and only
        // the status matters.
        Fetch(plain.Url("/files/Setup.dmg"));
        EXPECT_FALSE(client.IsSuccess());
        EXPECT_EQ(client.GetStatusCode(), 407);
        EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    }
    ScopedEnvironment http("http_proxy", proxy->Url("updater", "s3cr3t"));
    ScopedEnvironment https("https_proxy", proxy->Url("updater", "s3cr3t"));
    EXPECT_EQ(Fetch(plain.Url("/files/Setup.dmg")), body) << log.Text() << proxy->Log();
    EXPECT_EQ(Fetch(secure.Url("/files/Setup.dmg")), body) << log.Text() << proxy->Log();
    // The proxy's credentials never reach the server, neither beside the proxy nor through the tunnel.
    EXPECT_EQ(plain.LastRequest().Header("proxy-authorization"), "");
    EXPECT_EQ(secure.LastRequest().Header("proxy-authorization"), "");
    // Covers the refused request as well as the two that carried the password in the proxy URL.
    EXPECT_FALSE(log.Contains("s3cr3t"));
}

TEST_F(ProxyTest, ResumeAndRedirectPassThroughTheTunnel)
{
    auto proxy = StartProxy();
    ScopedEnvironment setting("https_proxy", proxy->Url());
    Reply moved = Reply::Status(302);
    // A relative Location must be resolved against the first URL, which keeps the second request
    // on the TLS server.
    moved.headers = {{"Location", "/files/Setup.dmg"}};
    secure.Serve("/latest", moved);
    // Of 200000 bytes, 150000 count as already held, so the last 50000 should arrive. The Range
    // header has to survive the redirect.
    client.SetResumeOffset(150000);
    EXPECT_EQ(Fetch(secure.Url("/latest")), body.substr(150000)) << log.Text();
    EXPECT_EQ(client.GetStatusCode(), 206);
    // The total is the full 200000 bytes, not the 50000 of the partial reply.
    EXPECT_EQ(client.GetTotalSize(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(secure.LastRequest().Header("range"), "bytes=150000-");
}

struct AbortCase
{
    // Becomes the last part of the test's name, so it must be unique and hold only characters
    // gtest accepts.
    const char* name;
    bool secure;
};

class ProxyAbortTest : public ProxyTest, public ::testing::WithParamInterface<AbortCase>
{
};

TEST_P(ProxyAbortTest, AbortEndsATransferStalledBehindTheProxy)
{
    auto proxy = StartProxy();
    // Both variables are set, so the parameter only has to choose the server.
    ScopedEnvironment http("http_proxy", proxy->Url());
    ScopedEnvironment https("https_proxy", proxy->Url());
    LoopbackHttpServer& server = GetParam().secure ? secure : plain;
    Reply reply = Reply::Ok(body);
    reply.cut = Reply::Cut::Stall;
    // The server stops after 10000 of the 200000 bytes, leaving the client waiting in mid-body.
    reply.cutAfter = 10000;
    server.Serve("/slow.dmg", reply);
    client.Request(server.Url("/slow.dmg"), {});
    ASSERT_TRUE(client.IsSuccess()) << log.Text();

    const auto [received, elapsed] = ReadUntilAborted(client, server, std::chrono::milliseconds(300));
    // Generous: without the abort the read waits for the 30 s idle time-out.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(client.GetStatus(), TransferStatus::Interrupted);
    // An upper bound only, since the abort may come before all 10000 bytes have passed the proxy.
    EXPECT_LE(received, 10000u);
    EXPECT_NE(proxy->Log().find(GetParam().secure ? "CONNECT" : "GET"), std::string::npos) << proxy->Log();
    server.ReleaseStalls();
}

INSTANTIATE_TEST_SUITE_P(Schemes, ProxyAbortTest,
                         ::testing::Values(AbortCase{"Http", false}, AbortCase{"HttpsTunnel", true}),
                         [](const ::testing::TestParamInfo<AbortCase>& info) { return info.param.name; });

} // namespace
