// The downloader over HTTPS, where the body comes in TLS records of at most 16 KiB that are
// gathered before they are written: the digest is still that of the file, fresh or resumed,
// and a stop still cuts a stalled read short.
#include "BackgroundDownloaderFixture.h"

#include "net/SSLContextInitializer.h"

#include "ScopedEnvironment.h"
#include "TestCertificate.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/SSLManager.h>

namespace
{

using namespace DownloaderTest;

constexpr std::size_t MiB = 1024 * 1024;

// Members are initialised in the order they are declared, and that order matters: certificate
// needs directory, and server needs the files of certificate. The proxy variables come first, so
// they are set before anything can connect and are destroyed last. The downloader comes last and
// is destroyed before the server and the TLS set-up it uses.
class BackgroundDownloaderTlsTest : public ::testing::Test
{
protected:
    BackgroundDownloaderTlsTest()
        : certificate(directory.Path()), server(certificate.CertificatePath(), certificate.KeyPath())
    {
        // Makes the server's own certificate an authority for the client, so that verification can
        // succeed. It has to follow the construction of tls and certificate, hence its place in
        // the constructor body.
        Poco::Net::SSLManager::instance().defaultClientContext()->addCertificateAuthority(
            Poco::Crypto::X509Certificate(certificate.CertificatePath()));
    }

    BackgroundDownloader::Data DataFor(const std::string& content)
    {
        return UnsignedTransfer(server.Url("/f.bin"), directory / "f.bin", content);
    }

    ScopedEnvironment noHttpsProxy{"https_proxy", ""};
    ScopedEnvironment noUpperHttpsProxy{"HTTPS_PROXY", ""};
    LogCapture log;
    TemporaryDirectory directory;
    Velmora::UpdateManager::SSLContextInitializer tls;
    TestCertificate certificate;
    LoopbackHttpServer server;
    BackgroundDownloader downloader;
};

class BackgroundDownloaderTlsDigestTest : public BackgroundDownloaderTlsTest,
                                          public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(BackgroundDownloaderTlsDigestTest, DigestIsThatOfTheFileOnDisk)
{
    // The size is no multiple of 16 KiB: 4321 bytes remain after 192 full blocks, and they too
    // must be written and hashed.
    const std::string content = PatternBytes(3 * MiB + 4321, 31);
    server.Serve("/f.bin", Reply::Ok(content));
    const auto data = DataFor(content);
    const std::size_t partial = GetParam();
    if (partial > 0)
    {
        ASSERT_TRUE(WriteFile(data.path, content.substr(0, partial)));
    }
    downloader.StartDownload(data, DownloadScope::SingleFile);
    EXPECT_EQ(WaitForEnd(downloader), DownloadState::Finished) << log.Text();
    downloader.StopDownload(StopMode::WaitUntilEnded);
    EXPECT_EQ(server.RequestCount("/f.bin"), 1u);
    // For MiB + 5000 = 1053576 bytes the range starts at 1053576 - 32768 = 1020808. The
    // subtraction is unsigned, so a non-zero parameter has to be above 32768.
    EXPECT_EQ(server.LastRequest().Header("range"),
              partial > 0 ? "bytes=" + std::to_string(partial - 32768) + "-" : "");
    const std::string onDisk = ReadFile(data.path);
    EXPECT_EQ(onDisk, content);
    // After a resume the digest must also cover the kept bytes, which did not come over this
    // connection.
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(onDisk));
}

INSTANTIATE_TEST_SUITE_P(Transfers, BackgroundDownloaderTlsDigestTest, ::testing::Values(std::size_t{0}, MiB + 5000),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return info.param == 0 ? std::string("Fresh") : std::string("Resumed");
                         });

TEST_F(BackgroundDownloaderTlsTest, StopEndsAStalledTransferQuickly)
{
    const std::string content = PatternBytes(MiB, 32);
    Reply reply = Reply::Ok(content);
    reply.cut = Reply::Cut::Stall;
    reply.cutAfter = 100000;
    server.Serve("/f.bin", reply);
    downloader.StartDownload(DataFor(content), DownloadScope::SingleFile);
    server.WaitForStall();
    ASSERT_EQ(server.StalledCount(), 1u);

    // Far less than any time-out of the connection: only the stop can end the read.
    EXPECT_LT(TimeToStop(downloader), std::chrono::seconds(5));
    EXPECT_EQ(downloader.GetState(), DownloadState::Stopped);
    // Released only after the measurement, since an earlier release would give the blocked read
    // another way to end.
    server.ReleaseStalls();
}

} // namespace
