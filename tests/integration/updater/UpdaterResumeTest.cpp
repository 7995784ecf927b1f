// The updater binary on links that break: a download that moves on at every attempt completes
// however often the link drops, a run killed mid-download leaves a file the next run resumes
// with a range, and closing the window ends a download stalled on a silent server.
#include "UpdaterRunFixture.h"

#include "LoopbackHttpServer.h"

#include <csignal>

namespace
{

using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::Reply;

using UpdaterResumeTest = UpdaterRunTest;

std::uintmax_t SizeOnDisk(const fs::path& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// The release description the updater asks for, pointing at the loopback server's file.
void PublishOnLoopback(LoopbackHttpServer& server, const std::string& bytes, const Reply& file)
{
    Reply installer = file;
    installer.body = bytes;
    server.Serve("/files/Product_2.0.zip", installer);
    server.Serve("/api/resources/soft/prod/mac/latest",
                 Reply::Ok(Velmora::Test::ReleaseDescriptionBuilder::Answer(
                     {Release("prod", "Product_2.0.zip", bytes)
                          .Set(Velmora::UpdateManager::ReleaseDescriptionSchema::Permalink,
                               server.Url("/files/Product_2.0.zip"))})));
}

std::vector<std::string> RangesAsked(const LoopbackHttpServer& server)
{
    std::vector<std::string> ranges;
    for (const auto& request : server.Requests())
    {
        if (request.target == "/files/Product_2.0.zip")
            ranges.push_back(request.Header("range"));
    }
    return ranges;
}

TEST_F(UpdaterResumeTest, LinkDroppingEvery150KBCompletesAOneMegabyteUpdate)
{
    // Far more breaks than the six attempts a link that never moves on gets.
    Publish("prod", "Product_2.0.zip", StoredZip("readme.txt", Payload(1000000)));
    StartServer({"--interrupt-downloads", "100", "--interrupt-after", "150000"});
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product()});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    EXPECT_EQ(RelaunchedWith(), std::vector<std::string>{Quoted(Product())});
    EXPECT_EQ(ReadFile(working / "readme.txt"), Payload(1000000));
    EXPECT_GT(CountOccurrences(ServerLog(), "GET /files/"), 6) << ServerLog();
}

TEST_F(UpdaterResumeTest, RunKilledMidDownloadIsResumedByTheNextRun)
{
    const std::string zip = StoredZip("readme.txt", Payload(3 * 1024 * 1024));
    LoopbackHttpServer server;
    // The first answer stops after most of the file; the next run gets it whole.
    Reply file;
    file.cut = Reply::Cut::Stall;
    file.cutAfter = 2 * 1024 * 1024 + 512 * 1024;
    file.cutCount = 1;
    PublishOnLoopback(server, zip, file);
    const std::vector<std::string> arguments{"--product-sku", "prod", "--server", server.BaseUrl(), "--", Product()};

    {
        ChildProcess first;
        ASSERT_TRUE(first.Start(VELMORA_UPDATER_PATH, arguments, Environment()));
        // Blocks reach the disk a mebibyte at a time.
        ASSERT_TRUE(
            WaitUntil([&] { return SizeOnDisk(working / "Product_2.0.zip") >= 1024 * 1024; }, runTimeoutSeconds))
            << first.Output();
        ASSERT_EQ(server.StalledCount(), 1u);
        first.Kill();
    }
    const std::uintmax_t left = SizeOnDisk(working / "Product_2.0.zip");
    ASSERT_GE(left, 1024u * 1024u);

    const ChildResult result = RunUpdater(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    EXPECT_EQ(RelaunchedWith(), std::vector<std::string>{Quoted(Product())});
    EXPECT_EQ(ReadFile(working / "readme.txt"), Payload(3 * 1024 * 1024));
    const std::vector<std::string> expected{"", "bytes=" + std::to_string(left - 32768) + "-"};
    EXPECT_EQ(RangesAsked(server), expected);
    server.ReleaseStalls();
}

TEST_F(UpdaterResumeTest, ClosingTheWindowEndsAStalledDownload)
{
    const std::string zip = StoredZip("readme.txt", Payload(1024 * 1024));
    LoopbackHttpServer server;
    Reply file;
    file.cut = Reply::Cut::Stall;
    file.cutAfter = 100000;
    PublishOnLoopback(server, zip, file);
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH,
                              {"--product-sku", "prod", "--server", server.BaseUrl(), "--", Product()}, Environment()));
    std::optional<Velmora::Testing::WindowFacts> window;
    // The download stalls before the window is up: the click waits for the window to be in place.
    ASSERT_TRUE(WaitUntil(
        [&] {
            window = Velmora::Testing::FindWindow("Auto Update");
            // The panel's background is drawn.
            return window.has_value() &&
                   Velmora::Testing::ScreenPixel(window->x + 1 + 250, window->y + 1 + 46 + 3) == 0xF7F7F7;
        },
        runTimeoutSeconds))
        << updater.Output();
    ASSERT_TRUE(WaitUntil([&] { return server.StalledCount() == 1; }, runTimeoutSeconds));

    // The close button is the last 41 pixels of the 46-pixel title bar.
    if (!Velmora::Testing::ClickAt(window->x + 1 + 500 - 41 - 10 + 20, window->y + 1 + 23))
        GTEST_SKIP() << "no XTEST client library in this build: the click is not checked";
    // Well below the connection's own time-outs: only the stop can have ended the read.
    const ChildResult result = updater.Wait(15);
    ASSERT_TRUE(result.finished) << "the updater still waits for the stalled server";
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_FALSE(Relaunched());
    server.ReleaseStalls();
}

} // namespace
