// The MD5 the downloader computes while it writes must be that of the file on disk, whether
// the file was fetched whole, resumed from bytes already there, or spans many blocks; bytes
// kept from before that fail the checks are fetched again from the start, once.
#include "BackgroundDownloaderFixture.h"

#include <boost/filesystem.hpp>

namespace
{

using namespace DownloaderTest;

constexpr std::size_t MiB = 1024 * 1024;

struct DigestCase
{
    const char* name;
    std::size_t size;
    // Bytes of the file already on disk before the transfer.
    std::size_t partial;
};

class BackgroundDownloaderDigestTest : public BackgroundDownloaderTest, public ::testing::WithParamInterface<DigestCase>
{
};

TEST_P(BackgroundDownloaderDigestTest, DigestIsThatOfTheFileOnDisk)
{
    const DigestCase& c = GetParam();
    const std::string content = PatternBytes(c.size, 21);
    server.Serve("/f.bin", Reply::Ok(content));
    auto data = DataFor("/f.bin", "f.bin", Md5Hex(content));
    data.size = static_cast<std::int64_t>(c.size);
    if (c.partial > 0)
    {
        ASSERT_TRUE(WriteFile(data.path, content.substr(0, c.partial)));
    }

    EXPECT_EQ(Download(data), DownloadState::Finished) << log.Text();
    EXPECT_EQ(server.RequestCount("/f.bin"), 1u);
    const std::string range = c.partial > 32768 ? "bytes=" + std::to_string(c.partial - 32768) + "-" : "";
    EXPECT_EQ(server.LastRequest().Header("range"), range);
    // One pass over the file as it is now.
    const std::string onDisk = ReadFile(data.path);
    EXPECT_EQ(onDisk.size(), c.size);
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(onDisk));
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(content));
    EXPECT_TRUE(log.Contains("Checksum : '" + Md5Hex(content) + "'. Expected: '" + data.checksum + "'"));
}

INSTANTIATE_TEST_SUITE_P(Transfers, BackgroundDownloaderDigestTest,
                         ::testing::Values(DigestCase{"SmallFresh", 150000, 0}, DigestCase{"OneByte", 1, 0},
                                           DigestCase{"ExactlyOneBlock", MiB, 0},
                                           // More blocks than the pipeline holds, so every block is used again.
                                           DigestCase{"ManyBlocksFresh", 9 * MiB + 12345, 0},
                                           DigestCase{"ManyBlocksResumed", 9 * MiB + 12345, 2 * MiB + 777},
                                           // The kept part ends exactly where a block would.
                                           DigestCase{"ResumedAtABlockEdge", 3 * MiB, MiB + 32768},
                                           DigestCase{"WholeFileOnDisk", 3 * MiB + 5, 3 * MiB + 5},
                                           DigestCase{"SmallPartialStartsOver", 150000, 20000}),
                         [](const ::testing::TestParamInfo<DigestCase>& info) { return info.param.name; });

TEST_F(BackgroundDownloaderTest, ResumedBytesThatFailTheChecksAreFetchedAgainOnce)
{
    server.Serve("/f.bin", Reply::Ok(body));
    const auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    // As long as a prefix would be, but other bytes: another release's, say.
    ASSERT_TRUE(WriteFile(data.path, PatternBytes(100000, 9)));
    EXPECT_EQ(Download(data), DownloadState::Finished) << log.Text();
    EXPECT_EQ(ReadFile(data.path), body);
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(body));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("range"), "bytes=67232-");
    EXPECT_EQ(requests[1].Header("range"), "");
    EXPECT_TRUE(log.Contains("Bad checksum for " + data.path));
    EXPECT_TRUE(
        log.Contains("The resumed file " + data.path + " failed its checks, downloading it again from the start"));
}

TEST_F(BackgroundDownloaderTest, ReleaseThatFailsAfterStartingOverIsAnError)
{
    server.Serve("/f.bin", Reply::Ok(body));
    const auto data = DataFor("/f.bin", "f.bin", std::string(32, '0'));
    ASSERT_TRUE(WriteFile(data.path, body.substr(0, 100000)));
    EXPECT_EQ(Download(data), DownloadState::Error);
    EXPECT_EQ(server.RequestCount("/f.bin"), 2u);
    EXPECT_EQ(server.LastRequest().Header("range"), "");
}

TEST_F(BackgroundDownloaderTest, BytesPastTheEndOfTheAnswerAreCutOff)
{
    // The server's file is shorter than the one on disk, whose first part matches it: what
    // lies past the answer's end must neither stay in the file nor in the digest.
    const std::string shorter = body.substr(0, 120000);
    server.Serve("/f.bin", Reply::Ok(shorter));
    auto data = DataFor("/f.bin", "f.bin", Md5Hex(shorter));
    data.size = 0;
    ASSERT_TRUE(WriteFile(data.path, shorter + PatternBytes(20000, 4)));
    EXPECT_EQ(Download(data), DownloadState::Finished) << log.Text();
    EXPECT_EQ(server.RequestCount("/f.bin"), 1u);
    EXPECT_EQ(server.LastRequest().Header("range"), "bytes=107232-");
    EXPECT_EQ(ReadFile(data.path), shorter);
}

TEST_F(BackgroundDownloaderTest, PartialFilePastTheEndOfAnUnpublishedSizeIsFetchedAgain)
{
    // Nothing says how long the release is; the server refuses the range.
    const std::string shorter = body.substr(0, 100000);
    server.Serve("/f.bin", Reply::Ok(shorter));
    auto data = DataFor("/f.bin", "f.bin", Md5Hex(shorter));
    data.size = 0;
    ASSERT_TRUE(WriteFile(data.path, body.substr(0, 140000)));
    EXPECT_EQ(Download(data), DownloadState::Finished) << log.Text();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("range"), "bytes=107232-");
    EXPECT_EQ(requests[1].Header("range"), "");
    EXPECT_EQ(ReadFile(data.path), shorter);
    EXPECT_TRUE(log.Contains("Range not satisfiable: " + data.path + " is longer than the server's file"));
}

TEST_F(BackgroundDownloaderTest, PartialFileLongerThanTheReleaseIsFetchedAgain)
{
    server.Serve("/f.bin", Reply::Ok(body));
    const auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    ASSERT_TRUE(WriteFile(data.path, body + "tail"));
    EXPECT_EQ(Download(data), DownloadState::Finished) << log.Text();
    EXPECT_EQ(server.LastRequest().Header("range"), "");
    EXPECT_EQ(ReadFile(data.path), body);
}

} // namespace
