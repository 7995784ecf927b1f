// The run's start without a window: the server is asked on a worker, the download launched as
// soon as the answer is in, and the owner woken for it; a plain HTTP run never sets up TLS.
#include "UpdateRun.h"
#include "TrustedKeys.h"

#include "LoopbackHttpServer.h"
#include "ReleaseDescriptionBuilder.h"
#include "TemporaryDirectory.h"

#include <Poco/Net/SSLManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::ReleaseDescriptionBuilder;
using Velmora::Test::Reply;
using Velmora::UpdateManager::ProductStatus;
using Velmora::Updater::UpdaterController;
using Velmora::Updater::UpdateRun;
using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;

class UpdateRunTest : public ::testing::Test
{
protected:
    void Publish(const std::string& bytes)
    {
        server.Serve("/files/Product_2.0.bin", Reply::Ok(bytes));
        server.Serve("/api/resources/soft/prod/mac/latest",
                     Reply::Ok(ReleaseDescriptionBuilder::Answer(
                         {ReleaseDescriptionBuilder("prod")
                              .Set(Schema::Version, "2.0")
                              .Set(Schema::Permalink, server.Url("/files/Product_2.0.bin"))
                              .Set(Schema::Size, bytes.size())
                              .Set(Schema::Checksum, Velmora::Test::Md5Hex(bytes))
                              .SignFor(bytes)})));
    }

    UpdaterController& Controller(const std::string& sku)
    {
        controller = std::make_unique<UpdaterController>(
            std::vector<std::string>{"--product-sku", sku, "--server", server.BaseUrl()});
        controller->SetWorkingDirectory(work / "work");
        return *controller;
    }

    // Steps the engine until the status leaves "download in progress"; generous for a hang.
    static ProductStatus DownloadOutcome(UpdateRun& run)
    {
        auto& manager = run.GetManager();
        for (int i = 0; i < 3000; ++i)
        {
            manager.Update();
            const ProductStatus status = manager.GetProductStatus(run.GetProductKey());
            if (status != ProductStatus::DownloadInProgress)
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ProductStatus::DownloadInProgress;
    }

    Velmora::Test::TemporaryDirectory work;
    LoopbackHttpServer server;
    std::unique_ptr<UpdaterController> controller;
};

TEST_F(UpdateRunTest, DownloadIsLaunchedFromTheAnswerAloneAndTheOwnerIsWokenForIt)
{
    const std::string bytes = Velmora::Test::PatternBytes(300000);
    Publish(bytes);
    UpdateRun run(Controller("prod"));
    // The test program is no bundle: the build's keys, as the updater's bundle carries them.
    auto keys = std::make_shared<Velmora::Signing::TrustedKeys>();
    ASSERT_TRUE(keys->Load(VELMORA_RELEASE_KEYS_FILE));
    run.GetManager().SetReleaseKeys(keys);
    std::atomic<int> wakeUps{0};
    run.SetWakeUp([&] { ++wakeUps; });

    ASSERT_TRUE(run.BeginQuery());
    EXPECT_TRUE(run.IsStarting());
    ASSERT_TRUE(run.WaitForAnswer(std::chrono::seconds(30)));
    // The worker woke its owner once the answer was in.
    for (int i = 0; i < 3000 && wakeUps.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(wakeUps.load(), 1);

    ASSERT_TRUE(run.FinishStart());
    EXPECT_FALSE(run.IsStarting());
    EXPECT_FALSE(controller->Ended());
    EXPECT_EQ(DownloadOutcome(run), ProductStatus::InstallerAvailable);
    EXPECT_EQ(Velmora::Test::ReadFile(work / "work/Product_2.0.bin"), bytes);
    // ... and again when the download had ended.
    EXPECT_GE(wakeUps.load(), 2);
    // Plain HTTP all the way: the TLS context was never set up.
    EXPECT_FALSE(Poco::Net::SSLManager::instance().privateKeyFactoryMgr().hasFactory("MyEmptyPassphraseHandler"));
}

TEST_F(UpdateRunTest, ProductTheServerDoesNotKnowFailsTheStart)
{
    server.Serve("/api/resources/soft/nobody/mac/latest", Reply::Ok("{\"resources\": []}"));
    UpdateRun run(Controller("nobody"));
    ASSERT_TRUE(run.BeginQuery());
    ASSERT_TRUE(run.WaitForAnswer(std::chrono::seconds(30)));

    EXPECT_FALSE(run.FinishStart());
    EXPECT_TRUE(controller->HasStartFailed());
    EXPECT_NE(controller->End().line.find("nobody"), std::string::npos) << controller->End().line;
}

} // namespace
