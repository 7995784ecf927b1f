// What the downloader does with answers that do not fit the release, with a destination that
// cannot be written and with a server that stops sending: the published size bounds the file,
// a failed write ends the transfer at once, a stop cuts a stalled read short.
#include "BackgroundDownloaderFixture.h"

#include <boost/filesystem.hpp>

#include <csignal>
#include <sys/resource.h>

namespace
{

using namespace DownloaderTest;

// The body in chunked transfer coding, in pieces of the given size.
std::string Chunked(const std::string& bytes, std::size_t piece = 10000)
{
    std::string coded;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
    {
        const std::string part = bytes.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        coded += size + part + "\r\n";
    }
    return coded + "0\r\n\r\n";
}

std::uintmax_t SizeOnDisk(const std::string& path)
{
    boost::system::error_code error;
    const std::uintmax_t size = boost::filesystem::file_size(path, error);
    return error ? 0 : size;
}

enum class Framing
{
    Length,
    NoLength,
    Chunked
};

Reply Framed(const std::string& bytes, Framing framing)
{
    Reply reply = Reply::Ok(framing == Framing::Chunked ? Chunked(bytes) : bytes);
    reply.sendContentLength = framing == Framing::Length;
    if (framing == Framing::Chunked)
        reply.headers = {{"Transfer-Encoding", "chunked"}};
    return reply;
}

struct SizeCase
{
    const char* name;
    std::size_t served;
    std::int64_t published;
    Framing framing;
    // The log line is this, the file's path and then logSuffix.
    const char* logPrefix;
    const char* logSuffix;
};

class BackgroundDownloaderSizeTest : public BackgroundDownloaderTest, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(BackgroundDownloaderSizeTest, FileOfAnotherSizeThanPublishedFails)
{
    const SizeCase& c = GetParam();
    const std::string served = PatternBytes(c.served, 3);
    server.Serve("/f.bin", Framed(served, c.framing));
    // No checksum: the size alone has to catch it.
    auto data = DataFor("/f.bin", "f.bin");
    data.size = c.published;
    EXPECT_EQ(Download(data), DownloadState::Error);
    EXPECT_TRUE(log.Contains(c.logPrefix + data.path + c.logSuffix)) << log.Text();
    // Nothing is written past the published size, and what is written is the body's start.
    const std::string onDisk = ReadFile(data.path);
    EXPECT_LE(onDisk.size(), static_cast<std::size_t>(c.published));
    EXPECT_EQ(onDisk, served.substr(0, onDisk.size()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BackgroundDownloaderSizeTest,
                         ::testing::Values(SizeCase{"Shorter", 150000, 160000, Framing::Length, "The size of ",
                                                    " is 150000 while 160000 is expected"},
                                           SizeCase{"ShorterWithoutLength", 150000, 160000, Framing::NoLength,
                                                    "The size of ", " is 150000 while 160000 is expected"},
                                           SizeCase{"ShorterChunked", 150000, 160000, Framing::Chunked, "The size of ",
                                                    " is 150000 while 160000 is expected"},
                                           SizeCase{"LongerAnnounced", 150000, 100000, Framing::Length, "The body of ",
                                                    " runs past its expected size of 100000 bytes"},
                                           SizeCase{"LongerWithoutLength", 150000, 100000, Framing::NoLength,
                                                    "The body of ", " runs past its expected size of 100000 bytes"},
                                           SizeCase{"LongerChunked", 150000, 100000, Framing::Chunked, "The body of ",
                                                    " runs past its expected size of 100000 bytes"},
                                           SizeCase{"OneByteLongerWithoutLength", 100001, 100000, Framing::NoLength,
                                                    "The body of ", " runs past its expected size of 100000 bytes"}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST_F(BackgroundDownloaderTest, BodyRunningPastThePublishedSizeIsCutThere)
{
    // Far more than published, without a length: reading it all would take a while.
    Reply reply = Framed(PatternBytes(16 * 1024 * 1024, 5), Framing::NoLength);
    server.Serve("/f.bin", reply);
    auto data = DataFor("/f.bin", "f.bin");
    data.size = 1024 * 1024 + 1;
    EXPECT_EQ(Download(data), DownloadState::Error);
    EXPECT_EQ(ReadFile(data.path), reply.body.substr(0, 1024 * 1024 + 1));
    EXPECT_FALSE(log.Contains("Download complete"));
}

struct NegativeLengthCase
{
    const char* name;
    std::int64_t published;
    bool checksum;
};

class BackgroundDownloaderNegativeLengthTest : public BackgroundDownloaderTest,
                                               public ::testing::WithParamInterface<NegativeLengthCase>
{
};

TEST_P(BackgroundDownloaderNegativeLengthTest, NegativeContentLengthNeverFinishes)
{
    Reply reply = Reply::Ok("");
    reply.sendContentLength = false;
    reply.headers = {{"Content-Length", "-5"}};
    server.Serve("/f.bin", reply);
    auto data = DataFor("/f.bin", "f.bin", GetParam().checksum ? Md5Hex("") : std::string());
    data.size = GetParam().published;
    EXPECT_EQ(Download(data), DownloadState::Error) << log.Text();
    EXPECT_EQ(SizeOnDisk(data.path), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, BackgroundDownloaderNegativeLengthTest,
                         ::testing::Values(NegativeLengthCase{"NothingPublished", 0, false},
                                           NegativeLengthCase{"SizePublished", 1000, false},
                                           NegativeLengthCase{"ChecksumOfNothingPublished", 0, true}),
                         [](const ::testing::TestParamInfo<NegativeLengthCase>& info) { return info.param.name; });

TEST_F(BackgroundDownloaderTest, EmptyAnswerWithNothingToCheckIsNoDownload)
{
    server.Serve("/f.bin", Reply::Ok(""));
    auto data = DataFor("/f.bin", "f.bin");
    data.size = 0;
    EXPECT_EQ(Download(data), DownloadState::Error);
    EXPECT_TRUE(log.Contains("Nothing was downloaded for " + data.path));
}

class BackgroundDownloaderChunkedResumeTest : public BackgroundDownloaderTest,
                                              public ::testing::WithParamInterface<bool>
{
};

TEST_P(BackgroundDownloaderChunkedResumeTest, ChunkedPartialAnswerIsDecidedByTheChecksum)
{
    // 100000 bytes on disk: the range starts 32 KiB earlier, at 67232.
    Reply reply = Reply::Status(206, Chunked(body.substr(67232)));
    reply.sendContentLength = false;
    reply.headers = {{"Content-Range", "bytes 67232-149999/150000"}, {"Transfer-Encoding", "chunked"}};
    server.Serve("/f.bin", reply);
    auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    data.size = GetParam() ? static_cast<std::int64_t>(FileSize) : 0;
    ASSERT_TRUE(WriteFile(data.path, body.substr(0, 100000)));
    EXPECT_EQ(Download(data), DownloadState::Finished) << log.Text();
    EXPECT_EQ(server.LastRequest().Header("range"), "bytes=67232-");
    EXPECT_EQ(server.RequestCount("/f.bin"), 1u);
    EXPECT_EQ(ReadFile(data.path), body);
    EXPECT_FALSE(log.Contains("The size of "));
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(body));
}

INSTANTIATE_TEST_SUITE_P(SizePublished, BackgroundDownloaderChunkedResumeTest, ::testing::Bool());

// Caps the size of files this process may write; writes past it fail with EFBIG instead of
// raising SIGXFSZ. Restores both at the end.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }
    bool IsSet() const { return m_set; }

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int) = nullptr;
    bool m_set = false;
};

TEST_F(BackgroundDownloaderTest, FailedWriteEndsTheTransferAtOnce)
{
    // The server stalls well after the point where writing fails: a downloader that went on
    // reading would wait there instead of ending.
    const std::string big = PatternBytes(4 * 1024 * 1024, 8);
    Reply reply = Reply::Ok(big);
    reply.cut = Reply::Cut::Stall;
    reply.cutAfter = 3 * 1024 * 1024 + 512 * 1024;
    server.Serve("/big.bin", reply);
    auto data = DataFor("/big.bin", "big.bin", Md5Hex(big));
    data.size = static_cast<std::int64_t>(big.size());

    DownloadState state;
    {
        FileSizeLimit limit(1536 * 1024);
        ASSERT_TRUE(limit.IsSet());
        downloader.StartDownload(data, DownloadScope::SingleFile);
        state = WaitForEnd(downloader);
    }
    EXPECT_EQ(state, DownloadState::Error);
    EXPECT_TRUE(log.Contains("Error while downloading " + data.url + " to " + data.path + " : cannot write the file: "))
        << log.Text();
    EXPECT_FALSE(log.Contains("Download complete"));
    server.ReleaseStalls();
    downloader.StopDownload(StopMode::WaitUntilEnded);
}

TEST_F(BackgroundDownloaderTest, StopEndsAStalledTransferQuickly)
{
    Reply reply = Reply::Ok(body);
    reply.cut = Reply::Cut::Stall;
    reply.cutAfter = 50000;
    server.Serve("/f.bin", reply);
    downloader.StartDownload(DataFor("/f.bin", "f.bin", Md5Hex(body)), DownloadScope::SingleFile);
    server.WaitForStall();
    ASSERT_EQ(server.StalledCount(), 1u);

    // The stall is never released: only the stop can end the read. 5 s is far more than it
    // needs and far less than any time-out of the connection.
    EXPECT_LT(TimeToStop(downloader), std::chrono::seconds(5));
    EXPECT_EQ(downloader.GetState(), DownloadState::Stopped);
    EXPECT_FALSE(log.Contains("Download complete"));
}

TEST_F(BackgroundDownloaderTest, DestructionEndsAStalledTransferQuickly)
{
    Reply reply = Reply::Ok(body);
    reply.cut = Reply::Cut::Stall;
    reply.cutAfter = 50000;
    server.Serve("/f.bin", reply);
    auto stalled = std::make_unique<BackgroundDownloader>();
    stalled->StartDownload(DataFor("/f.bin", "f.bin", Md5Hex(body)), DownloadScope::SingleFile);
    server.WaitForStall();
    ASSERT_EQ(server.StalledCount(), 1u);

    const auto start = std::chrono::steady_clock::now();
    stalled.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
