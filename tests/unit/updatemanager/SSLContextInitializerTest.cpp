/*
 * Checks HTTPS transfers against loopback servers: a server is refused unless its certificate is
 * trusted and names the host, and a redirect may not leave https. A typical case starts a server
 * with a test certificate, serves a reply, adds the certificate to the process-wide TLS context
 * and fetches through the fixture's client. The remaining tests check that the TLS set-up leaves
 * no file in TMPDIR, that a PrivateTemporaryFile is closed to other users and gone once destroyed,
 * and that hidden texts come back unchanged.
 */
#include "net/PrivateTemporaryFile.h"
#include "net/SSLContextInitializer.h"

#include "net/HiddenText.h"
#include "net/HttpClient.h"
#include "BackgroundDownloaderFixture.h"
#include "ClientReads.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"
#include "TestCertificate.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/SSLManager.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;
using DownloaderTest::UnsignedTransfer;
using DownloaderTest::WaitForEnd;

namespace
{

// Each case runs in its own process, so every one starts without a TLS context.
class HttpsTest : public ::testing::Test
{
protected:
    // The server's own certificate is added as an authority to the default client context. The
    // process shares that context, so the trust also covers a BackgroundDownloader, and the call
    // has to come before the first connection that needs it.
    void Trust(const TestCertificate& certificate)
    {
        Poco::Net::SSLManager::instance().defaultClientContext()->addCertificateAuthority(
            Poco::Crypto::X509Certificate(certificate.CertificatePath()));
    }

    std::string Fetch(const std::string& url) { return FetchBody(client, url); }

    ScopedEnvironment noHttpProxy{"http_proxy", ""};
    ScopedEnvironment noHttpsProxy{"https_proxy", ""};
    ScopedEnvironment noUpperHttpsProxy{"HTTPS_PROXY", ""};
    // The capture comes before tls so that the message of the set-up is caught, and tls comes
    // before client so that the context exists when the client is built.
    LogCapture log;
    TemporaryDirectory directory;
    Velmora::UpdateManager::SSLContextInitializer tls;
    HttpClient client;
};

TEST_F(HttpsTest, InstallsOneClientContextPerProcess)
{
    EXPECT_TRUE(log.Contains("TLS client context ready")) << log.Text();
    // Holding the pointer keeps the context alive, so the comparison below cannot match a new
    // context that took over the address of an old one.
    const auto context = Poco::Net::SSLManager::instance().defaultClientContext();
    ASSERT_FALSE(context.isNull());
    EXPECT_EQ(context->verificationMode(), Poco::Net::Context::VERIFY_RELAXED);
    EXPECT_TRUE(Poco::Net::SSLManager::instance().privateKeyFactoryMgr().hasFactory("MyEmptyPassphraseHandler"));

    log.Clear();
    Velmora::UpdateManager::SSLContextInitializer again;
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
    // The refusal falls within the TLS handshake, before the request is sent, so the server counts
    // none.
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
    // The certificate is trusted below but names another host, so the name check alone has to
    // refuse 127.0.0.1.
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
    const auto data = UnsignedTransfer(server.Url("/Setup.dmg"), directory / "Setup.dmg", body);
    downloader.StartDownload(data, DownloadScope::SingleFile);
    WaitForEnd(downloader);
    // Stopping after the end must leave the Finished state and the file as they are.
    downloader.StopDownload(StopMode::WaitUntilEnded);
    EXPECT_EQ(downloader.GetState(), DownloadState::Finished);
    EXPECT_EQ(ReadFile(data.path), body);
}

TEST_F(HttpsTest, RedirectStaysOnHttps)
{
    TestCertificate certificate(directory.Path());
    LoopbackHttpServer server(certificate.CertificatePath(), certificate.KeyPath());
    LoopbackHttpServer plain;
    Trust(certificate);
    server.Serve("/files/Setup.dmg", Reply::Ok("secure file"));
    plain.Serve("/files/Setup.dmg", Reply::Ok("plain file"));

    Reply toHttps = Reply::Status(302);
    // A relative Location keeps the scheme of the request, so this redirect stays on https.
    toHttps.headers = {{"Location", "/files/Setup.dmg"}};
    server.Serve("/secure", toHttps);
    EXPECT_EQ(Fetch(server.Url("/secure")), "secure file") << log.Text();

    Reply toHttp = Reply::Status(301);
    toHttp.headers = {{"Location", plain.Url("/files/Setup.dmg")}};
    server.Serve("/downgrade", toHttp);
    EXPECT_EQ(Fetch(server.Url("/downgrade")), "");
    EXPECT_FALSE(client.IsSuccess());
    // The https server did answer, hence Failed and not ConnectionFailed; the empty request list
    // shows that the plain server was not even asked.
    EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_TRUE(log.Contains("Redirect 301 from https to " + plain.Url("/files/Setup.dmg") + " refused")) << log.Text();
}

TEST_F(HttpsTest, AbortEndsAStalledTlsBody)
{
    TestCertificate certificate(directory.Path());
    LoopbackHttpServer server(certificate.CertificatePath(), certificate.KeyPath());
    Trust(certificate);
    Reply reply = Reply::Ok(PatternBytes(100000));
    // The server sends 5000 of the 100000 bytes and then goes silent, so the read waits until the
    // abort. The headers have arrived by then, which is why the request itself succeeds.
    reply.cut = Reply::Cut::Stall;
    reply.cutAfter = 5000;
    server.Serve("/slow", reply);
    client.Request(server.Url("/slow"), {});
    ASSERT_TRUE(client.IsSuccess()) << log.Text();

    const auto [received, elapsed] = ReadUntilAborted(client, server, std::chrono::milliseconds(200));
    // Generous: a broken abort waits for the 30 s idle time-out.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(received, 5000u);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Interrupted);
}

// Lists the names of the direct children; a set makes the comparison independent of the order in
// which the directory is read.
std::set<std::string> Entries(const std::string& directory)
{
    std::set<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// Runs in a process of its own, so the set-up really happens here.
TEST(TlsSetUpTest, WritesNoFileWithoutOwnAuthorities)
{
    LogCapture log;
    TemporaryDirectory temporary;
    // Has to be set before tls is built. The test does without the fixture because its tls member
    // would run the set-up before the body starts.
    ScopedEnvironment tmpdir("TMPDIR", temporary.Path());
    // The name a predictable temporary file would take, as a link to a file of the user's.
    ASSERT_TRUE(WriteFile(temporary / "precious", "keep me"));
    const std::string predictable = temporary / ("tmp" + std::to_string(::getpid()) + "aaaaaa");
    ASSERT_EQ(::symlink((temporary / "precious").c_str(), predictable.c_str()), 0);

    Velmora::UpdateManager::SSLContextInitializer tls;
    EXPECT_TRUE(log.Contains("TLS client context ready")) << log.Text();
    EXPECT_EQ(ReadFile(temporary / "precious"), "keep me");
    // An extra name would be a file left by the set-up, a missing one an entry it removed.
    const std::set<std::string> expected = {"precious", "tmp" + std::to_string(::getpid()) + "aaaaaa"};
    EXPECT_EQ(Entries(temporary.Path()), expected);
}

TEST(PrivateTemporaryFileTest, HoldsTheContentsPrivatelyUntilDestroyed)
{
    TemporaryDirectory base;
    std::string path;
    std::string directory;
    {
        Velmora::UpdateManager::PrivateTemporaryFile file(base.Path(), "-----BEGIN CERTIFICATE-----\n");
        path = file.Path();
        directory = file.Directory();
        EXPECT_EQ(ReadFile(path), "-----BEGIN CERTIFICATE-----\n");
        EXPECT_EQ(boost::filesystem::path(directory).parent_path().string(), base.Path());
        struct stat info = {};
        // lstat reports a link itself rather than its target, so a link in place of the directory
        // or the file would show.
        ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode has to be
        // exactly 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);

        // Each file gets a directory of its own, so no name is ever taken twice.
        Velmora::UpdateManager::PrivateTemporaryFile other(base.Path(), "x");
        EXPECT_NE(other.Directory(), directory);
    }
    EXPECT_FALSE(boost::filesystem::exists(path));
    EXPECT_FALSE(boost::filesystem::exists(directory));
    EXPECT_TRUE(Entries(base.Path()).empty());
}

TEST(PrivateTemporaryFileTest, MissingBaseDirectoryThrows)
{
    TemporaryDirectory base;
    // A missing base directory is not created on demand; the constructor reports it by throwing.
    EXPECT_THROW(Velmora::UpdateManager::PrivateTemporaryFile(base / "missing", "x"), std::runtime_error);
}

TEST(HiddenTextTest, RevealsTheOriginalText)
{
    EXPECT_EQ(VELMORA_HIDDEN_TEXT("X-Velmora-Aff"), "X-Velmora-Aff");
    EXPECT_EQ(VELMORA_HIDDEN_TEXT(""), "");
    // The 4 counts the terminating zero of "abc", which Reveal leaves out. With constexpr the test
    // does not compile unless the hidden text can be built at compile time.
    constexpr Velmora::HiddenText<4> hidden("abc", 7);
    EXPECT_EQ(hidden.Reveal(), "abc");
}

} // namespace
