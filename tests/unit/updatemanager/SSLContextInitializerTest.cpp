#include "SSLContextInitializer.h"

#include "BackgroundDownloader.h"
#include "HiddenText.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "TemporaryDirectory.h"
#include "TestCertificate.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/SSLManager.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

// Each case runs in its own process, so every one starts without a TLS context.
class HttpsTest : public ::testing::Test
{
protected:
    void Trust(const TestCertificate& certificate)
    {
        Poco::Net::SSLManager::instance().defaultClientContext()->addCertificateAuthority(
            Poco::Crypto::X509Certificate(certificate.CertificatePath()));
    }

    std::string Fetch(const std::string& url)
    {
        client.Request(url, {});
        std::ostringstream body;
        while (client.IsBodyPending())
            client.ReadChunk(body);
        return body.str();
    }

    LogCapture log;
    TemporaryDirectory directory;
    Poco::Velmora::SSLContextInitializer tls;
    HttpClient client;
};

TEST_F(HttpsTest, InstallsOneClientContextPerProcess)
{
    EXPECT_TRUE(log.Contains("TLS client context ready")) << log.Text();
    const auto context = Poco::Net::SSLManager::instance().defaultClientContext();
    ASSERT_FALSE(context.isNull());
    EXPECT_EQ(context->verificationMode(), Poco::Net::Context::VERIFY_RELAXED);
    EXPECT_TRUE(Poco::Net::SSLManager::instance().privateKeyFactoryMgr().hasFactory("MyEmptyPassphraseHandler"));

    log.Clear();
    Poco::Velmora::SSLContextInitializer again;
    EXPECT_EQ(Poco::Net::SSLManager::instance().defaultClientContext().get(), context.get());
    EXPECT_FALSE(log.Contains("TLS client context ready"));
}

TEST_F(HttpsTest, UntrustedCertificateIsRejected)
{
    TestCertificate certificate(directory.Path());
    LoopbackHttpServer server(certificate.CertificatePath(), certificate.KeyPath());
    server.Serve("/a", Reply::Ok("secret"));
    EXPECT_EQ(Fetch(server.Url("/a")), "");
    EXPECT_FALSE(client.IsSuccess());
    EXPECT_EQ(client.GetStatus(), TransferStatus::ConnectionFailed);
    EXPECT_EQ(server.RequestCount("/a"), 0u);
    EXPECT_TRUE(log.Contains("Rejected server certificate")) << log.Text();
    EXPECT_TRUE(log.Contains("Velmora Test Server"));
}

TEST_F(HttpsTest, TrustedCertificateIsAccepted)
{
    TestCertificate certificate(directory.Path());
    LoopbackHttpServer server(certificate.CertificatePath(), certificate.KeyPath());
    server.Serve("/a", Reply::Ok("hello over tls"));
    Trust(certificate);
    EXPECT_EQ(Fetch(server.Url("/a")), "hello over tls");
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);

    // The scheme test ignores case.
    const std::string upper = "HTTPS://127.0.0.1:" + std::to_string(server.Port()) + "/a";
    EXPECT_EQ(Fetch(upper), "hello over tls");
}

TEST_F(HttpsTest, CertificateForAnotherNameIsRejected)
{
    TestCertificate certificate(directory.Path(), "DNS:updates.example.com");
    LoopbackHttpServer server(certificate.CertificatePath(), certificate.KeyPath());
    server.Serve("/a", Reply::Ok("secret"));
    Trust(certificate);
    EXPECT_EQ(Fetch(server.Url("/a")), "");
    EXPECT_EQ(client.GetStatus(), TransferStatus::ConnectionFailed);
    EXPECT_EQ(server.RequestCount("/a"), 0u);
    EXPECT_TRUE(log.Contains("does not match host name 127.0.0.1"));
}

TEST_F(HttpsTest, HostNameIsMatchedAgainstDnsNames)
{
    TestCertificate certificate(directory.Path(), "DNS:localhost");
    LoopbackHttpServer server(certificate.CertificatePath(), certificate.KeyPath());
    server.Serve("/a", Reply::Ok("by name"));
    Trust(certificate);
    EXPECT_EQ(Fetch("https://localhost:" + std::to_string(server.Port()) + "/a"), "by name");
}

TEST_F(HttpsTest, DownloadOverTlsIsVerified)
{
    TestCertificate certificate(directory.Path());
    LoopbackHttpServer server(certificate.CertificatePath(), certificate.KeyPath());
    const std::string body = PatternBytes(100000);
    server.Serve("/Setup.dmg", Reply::Ok(body));
    Trust(certificate);

    BackgroundDownloader downloader;
    BackgroundDownloader::Data data;
    data.url = server.Url("/Setup.dmg");
    data.path = directory / "Setup.dmg";
    data.checksum = Md5Hex(body);
    data.size = static_cast<std::int64_t>(body.size());
    data.requireSignature = false;
    downloader.StartDownload(data, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((downloader.GetState() == DownloadState::Idle || downloader.GetState() == DownloadState::Running)
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    downloader.StopDownload(true);
    EXPECT_EQ(downloader.GetState(), DownloadState::Finished);
    EXPECT_EQ(ReadFile(data.path), body);
}

TEST(HiddenTextTest, RevealsTheOriginalText)
{
    EXPECT_EQ(VELMORA_HIDDEN_TEXT("X-Velmora-Aff"), "X-Velmora-Aff");
    EXPECT_EQ(VELMORA_HIDDEN_TEXT(""), "");
    constexpr Velmora::HiddenText<4> hidden("abc", 7);
    EXPECT_EQ(hidden.Reveal(), "abc");
}

} // namespace
