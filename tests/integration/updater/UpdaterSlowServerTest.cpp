// The updater binary against a resources server that stops answering: the window is up while
// the first query waits, closing it then ends the run, and a completed install relaunches the
// product without asking the server again. Loopback servers of the test, inside a private X
// server.
#include "UpdaterRunFixture.h"

#include "LoopbackHttpServer.h"

#include <chrono>

namespace
{

using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::Reply;

using UpdaterSlowServerTest = UpdaterRunTest;

const std::string resourcesRoute = "/api/resources/soft/prod/mac/latest";

std::string ResourcesAnswer(const std::string& permalink, const std::string& installer)
{
    return Velmora::Test::ReleaseDescriptionBuilder::Answer(
        {Release("prod", "", installer).Set(Velmora::UpdateManager::ReleaseDescriptionSchema::Permalink, permalink)});
}

// Every request waits before its answer's head until the server ends.
Reply Stalled(const std::string& body)
{
    Reply reply = Reply::Ok(body);
    reply.stallBeforeHead = true;
    return reply;
}

TEST_F(UpdaterSlowServerTest, CompletedInstallRelaunchesWithoutWaitingForTheServer)
{
    // The installer comes from a second server, held until the resources server has been
    // told to stop answering.
    const std::string installer = StoredZip("readme.txt", Payload(3000));
    LoopbackHttpServer resources;
    LoopbackHttpServer files;
    files.Serve("/files/Product_2.0.zip", Stalled(installer));
    const std::string answer = ResourcesAnswer(files.Url("/files/Product_2.0.zip"), installer);
    resources.Serve(resourcesRoute, Reply::Ok(answer));

    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH,
                              {"--product-sku", "prod", "--server", resources.BaseUrl(), "--", Product(), "x"},
                              Environment()));
    ASSERT_TRUE(WaitUntil([&] { return files.StalledCount() == 1; }, runTimeoutSeconds)) << updater.Output();
    resources.Serve(resourcesRoute, Stalled(answer));

    const auto released = std::chrono::steady_clock::now();
    files.ReleaseStalls();
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    const auto took = std::chrono::steady_clock::now() - released;
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    EXPECT_EQ(RelaunchedWith(), (std::vector<std::string>{Quoted(Product()), "\"x\""}));
    EXPECT_TRUE(fs::exists(working / "readme.txt"));
    // The server was asked once, before the download; a query after the install would have
    // held the relaunch for the client's 30-second time-out.
    EXPECT_EQ(resources.RequestCount(resourcesRoute), 1u);
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(UpdaterSlowServerTest, WindowIsUpWhileTheFirstQueryWaitsAndClosingItEndsTheRun)
{
    LoopbackHttpServer resources;
    resources.Serve(resourcesRoute, Stalled(ResourcesAnswer("http://127.0.0.1:9/Product_2.0.zip", "x")));
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH,
                              {"--product-sku", "prod", "--server", resources.BaseUrl(), "--", Product()},
                              Environment()));

    // Shown while the first answer is still awaited.
    std::optional<Velmora::Testing::WindowFacts> window;
    ASSERT_TRUE(WaitUntil(
        [&] {
            window = Velmora::Testing::FindWindow("Auto Update");
            // Drawn, so that it takes the click: a window only just mapped may not yet.
            return window.has_value() && resources.StalledCount() == 1 &&
                   Velmora::Testing::ScreenPixel(window->x + 1 + 250, window->y + 1 + 46 + 3) == 0xF7F7F7;
        },
        runTimeoutSeconds))
        << updater.Output();
    EXPECT_EQ(resources.Requests().size(), 1u);
    EXPECT_TRUE(updater.Running());

    // The close button is the last 41 pixels of the 46-pixel title bar, a quarter button from the edge.
    if (!Velmora::Testing::ClickAt(window->x + 1 + 500 - 41 - 10 + 20, window->y + 1 + 23))
        GTEST_SKIP() << "no XTEST client library in this build: the click is not checked";
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_FALSE(Relaunched());
    EXPECT_EQ(resources.Requests().size(), 1u);
}

} // namespace
