/*
 * Downloads a file of about 3 MB from a real nginx through BackgroundDownloader and compares the
 * state, the checksum, the bytes on disk and nginx's access log. The log is what tells a resumed
 * transfer from a fresh one, since both end with the same file. Tests prepare the target file,
 * call Download, which blocks until the worker has ended, and then look at the results. One test
 * uses HttpClient directly to look at a range that starts at the end of the file.
 */
#include "net/BackgroundDownloader.h"
#include "net/HttpClient.h"

#include "LogCapture.h"
#include "NginxFixture.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

class NginxDownloadTest : public NginxFixture
{
protected:
    // Called from SetUp, when the members are already constructed, so body can be used here
    // although it is declared further down.
    std::vector<std::pair<std::string, std::string>> Files() const override { return {{"/Setup_2_0.dmg", body}}; }

    // Describes a download that should succeed, with checksum and size taken from body. Tests for
    // failures change a single field of the copy they get.
    BackgroundDownloader::Data Data() const
    {
        BackgroundDownloader::Data data;
        data.url = nginx->Url("/Setup_2_0.dmg");
        data.path = directory / "Setup_2_0.dmg";
        data.checksum = Md5Hex(body);
        data.size = static_cast<std::int64_t>(body.size());
        // The transfer against a real server is tested here; signatures have tests of their own.
        data.requireSignature = false;
        return data;
    }

    DownloadState Download(const BackgroundDownloader::Data& data)
    {
        downloader.StartDownload(data, DownloadScope::SingleFile);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Idle counts as not finished, because the state may be read before the worker has got
        // going. The deadline keeps a stuck transfer from hanging the test run.
        while ((downloader.GetState() == DownloadState::Idle || downloader.GetState() == DownloadState::Running) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Waits for the worker to end, so that the tests do not read the file and the log while it
        // still writes. After a timeout this also ends the transfer.
        downloader.StopDownload(StopMode::WaitUntilEnded);
        return downloader.GetState();
    }

    // Odd size, so no chunk boundary lines up with the end.
    const std::string body = PatternBytes(3 * 1024 * 1024 + 12345, 42);
    LogCapture log;
    TemporaryDirectory directory;
    // Declared last and therefore destroyed first, while the directory it writes to and the log
    // still exist.
    BackgroundDownloader downloader;
};

TEST_F(NginxDownloadTest, FreshDownloadFinishesWithTheRightChecksum)
{
    const auto data = Data();
    EXPECT_EQ(Download(data), DownloadState::Finished) << log.Text();
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(body));
    EXPECT_EQ(ReadFile(data.path), body);
    // The dash after range= stands for a request without a Range header, and 200 for the whole
    // file.
    EXPECT_NE(nginx->AccessLog().find("GET /Setup_2_0.dmg HTTP/1.1 200 range=-"), std::string::npos)
        << nginx->AccessLog();
}

TEST_F(NginxDownloadTest, PartialFileIsResumedWithARange)
{
    const auto data = Data();
    ASSERT_TRUE(WriteFile(data.path, body.substr(0, 1000000)));
    EXPECT_EQ(Download(data), DownloadState::Finished) << log.Text();
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(body));
    EXPECT_EQ(ReadFile(data.path), body);
    // A resume goes back 32 KiB before the end of the partial file: 1000000 - 32768 = 967232.
    EXPECT_NE(nginx->AccessLog().find("206 range=bytes=967232-"), std::string::npos) << nginx->AccessLog();
}

TEST_F(NginxDownloadTest, CompleteFileAfterAnInterruptionIsVerifiedAgain)
{
    // A file that is already whole still has its last 32 KiB fetched and is checked in full.
    const auto data = Data();
    ASSERT_TRUE(WriteFile(data.path, body));
    EXPECT_EQ(Download(data), DownloadState::Finished) << log.Text();
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(body));
    // The whole file has 3 * 1024 * 1024 + 12345 = 3158073 bytes, so the range begins at 3158073 -
    // 32768 = 3125305.
    EXPECT_NE(nginx->AccessLog().find("206 range=bytes=" + std::to_string(body.size() - 32768) + "-"),
              std::string::npos);
}

TEST_F(NginxDownloadTest, PartialFileOfAnotherReleaseIsFetchedAgainWhole)
{
    const auto data = Data();
    // The right length but other bytes: seed 43 instead of the 42 that body uses. Only the content
    // can give the old file away.
    ASSERT_TRUE(WriteFile(data.path, PatternBytes(1000000, 43)));
    EXPECT_EQ(Download(data), DownloadState::Finished) << log.Text();
    EXPECT_EQ(ReadFile(data.path), body);
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(body));
    const std::string access = nginx->AccessLog();
    const std::size_t resumed = access.find("206 range=bytes=967232-");
    ASSERT_NE(resumed, std::string::npos) << access;
    // Searching from the position of the resumed request proves the order: first the attempt to
    // resume, then a request for the whole file.
    EXPECT_NE(access.find("GET /Setup_2_0.dmg HTTP/1.1 200 range=-", resumed), std::string::npos) << access;
}

TEST_F(NginxDownloadTest, FileLargerThanPublishedIsNotRead)
{
    auto data = Data();
    // Smaller than the 3158073 bytes that nginx really sends, so the transfer has to stop at the
    // published size and not at the end of the body.
    data.size = 1000000;
    EXPECT_EQ(Download(data), DownloadState::Error);
    EXPECT_TRUE(log.Contains("The body of " + data.path + " runs past its expected size of 1000000 bytes"));
    EXPECT_EQ(ReadFile(data.path), "");
}

TEST_F(NginxDownloadTest, RangeAtTheEndOfACompleteFileIsAnEmptySuccess)
{
    HttpClient client;
    client.SetResumeOffset(static_cast<std::int64_t>(body.size()));
    client.Request(nginx->Url("/Setup_2_0.dmg"), {});
    EXPECT_TRUE(client.IsSuccess()) << log.Text();
    EXPECT_EQ(client.GetStatusCode(), 416);
    EXPECT_EQ(client.GetTotalSize(), static_cast<std::int64_t>(body.size()));
    std::ostringstream rest;
    while (client.IsBodyPending())
        client.ReadChunk(rest);
    EXPECT_EQ(rest.str(), "");
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_NE(nginx->AccessLog().find("416 range=bytes=" + std::to_string(body.size()) + "-"), std::string::npos);
}

TEST_F(NginxDownloadTest, MissingFileIsAnError)
{
    auto data = Data();
    // Only the address changes. nginx has no such file, and its 404 must end in the Error state
    // and not in a saved error page.
    data.url = nginx->Url("/Missing.dmg");
    EXPECT_EQ(Download(data), DownloadState::Error);
    EXPECT_TRUE(log.Contains("Request /Missing.dmg failed"));
}

} // namespace
