// Downloads driven by the engine step against a loopback server: finishing, interruption and
// resume, stop, failure and component downloads, and the events each of them raises; files of
// an earlier run resumed at a restart; which attempts of a breaking link count as progress.
#include "EngineTestHelpers.h"

#include "net/BackgroundDownloader.h"
#include "records/DownloadConfirmation.h"
#include "LoopbackHttpServer.h"
#include "ReleaseDescriptionBuilder.h"
#include "SigningTestHelpers.h"

#include <Poco/MD5Engine.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using namespace EngineTest;
using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::ReleaseDescriptionBuilder;
using Velmora::Test::Reply;
using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Payload(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 9)) & 0xff);
    return bytes;
}

class UpdateManagerDownload : public ::testing::Test
{
protected:
    // Releases are signed, so these flows hold whether or not the build requires signatures.
    UpdateManagerDownload() : work(temp / "work"), manager("", server.BaseUrl(), "mac", work)
    {
        manager.SetReleaseKeys(maker.Trusted());
    }

    // Signed as release 1.0 of A published as fileName (a component when kind is given, hash
    // being its version).
    std::string Signature(const std::string& fileName, const std::string& bytes, const std::string& kind = "",
                          const std::string& hash = "") const
    {
        return maker.Sign(SigningTest::StatementOf("A", kind.empty() ? "1.0" : hash, fileName, bytes, kind));
    }

    // Release 1.0 of product A, signed, its installer fileName holding bytes; no size or checksum.
    ReleaseDescriptionBuilder Release(const std::string& fileName, const std::string& bytes)
    {
        return ReleaseDescriptionBuilder("A")
            .Set(Schema::Permalink, server.Url("/files/" + fileName))
            .Set(Schema::Signature, Signature(fileName, bytes));
    }

    void ServeDescription(const ReleaseDescriptionBuilder& release)
    {
        server.Serve("/api/resources/soft/A/mac/latest", Reply::Ok(ReleaseDescriptionBuilder::Answer({release})));
    }

    // Publishes one release of product A whose installer is served with the given reply.
    void Publish(const std::string& fileName, const std::string& bytes, Reply reply,
                 const std::vector<ReleaseDescriptionBuilder>& components = {})
    {
        reply.body = bytes;
        server.Serve("/files/" + fileName, reply);
        ReleaseDescriptionBuilder release = Release(fileName, bytes);
        release.Set(Schema::Size, bytes.size()).Set(Schema::Checksum, Md5(bytes));
        for (const ReleaseDescriptionBuilder& component : components)
            release.AddComponent(component);
        ServeDescription(release);
    }

    ProductStatus Status() { return manager.GetProduct(key).installer.status.load(); }

    // Notes the progress a window would show at each step.
    void StepUntilDownloadEnds()
    {
        for (int i = 0; i < 6000; ++i)
        {
            manager.Update();
            if (Status() != ProductStatus::DownloadInProgress)
                return;
            progress.push_back(UpdateManager::GetDownloadProgress(manager.GetProduct(key)));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "download did not end";
    }

    SigningTest::ReleaseKeyPair maker;
    TemporaryDirectory temp;
    std::string work;
    LoopbackHttpServer server;
    UpdateManager manager;
    ProductKey key{"A", "soft"};
    std::vector<double> progress;
};

TEST_F(UpdateManagerDownload, FinishedDownloadIsConfirmedWithExactlyOneChangeEvent)
{
    const std::string bytes = Payload(300000, 1);
    Publish("Setup_1.0.zip", bytes, Reply());
    manager.ProcessSingleProduct(MakeInfo("A"));
    ASSERT_EQ(Status(), ProductStatus::UpdateNeeded);

    EventRecorder events(manager);
    ASSERT_TRUE(manager.LaunchDownload(key, kRestartDownload));
    EXPECT_EQ(Status(), ProductStatus::DownloadInProgress);
    StepUntilDownloadEnds();
    for (int i = 0; i < 5; ++i)
        manager.Update();

    EXPECT_EQ(Status(), ProductStatus::InstallerAvailable);
    // What the window shows while it runs is a fraction.
    for (double fraction : progress)
    {
        EXPECT_GE(fraction, 0.0);
        EXPECT_LE(fraction, 1.0);
    }
    ASSERT_EQ(events.statuses.size(), 1u);
    EXPECT_EQ(events.statuses[0], ProductStatus::InstallerAvailable);

    const std::string installer = work + "/Setup_1.0.zip";
    EXPECT_EQ(ReadFile(installer), bytes);
    EXPECT_TRUE(ValidateConfirmFile(installer, ConfirmPathFor(installer)));
    EXPECT_NE(ReadFile(ConfirmPathFor(installer)).find(".zip"), std::string::npos);
}

TEST_F(UpdateManagerDownload, InterruptedDownloadResumesOnRelaunch)
{
    const std::string bytes = Payload(150000, 2);
    Reply reply;
    reply.cut = Reply::Cut::Close;
    reply.cutAfter = 60000;
    reply.cutCount = 1;
    Publish("Setup.zip", bytes, reply);
    manager.ProcessSingleProduct(MakeInfo("A"));

    EventRecorder events(manager);
    ASSERT_TRUE(manager.LaunchDownload(key, kRestartDownload));
    StepUntilDownloadEnds();
    EXPECT_EQ(Status(), ProductStatus::DownloadInterrupted);
    EXPECT_TRUE(events.SawStatus(ProductStatus::DownloadInterrupted));
    EXPECT_FALSE(events.SawStatus(ProductStatus::InstallerAvailable));

    // An interrupted record stays interrupted at the next steps and can be launched again.
    manager.Update();
    EXPECT_EQ(Status(), ProductStatus::DownloadInterrupted);
    ASSERT_TRUE(manager.LaunchDownload(key, kContinueDownload));
    StepUntilDownloadEnds();
    EXPECT_EQ(Status(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(ReadFile(work + "/Setup.zip"), bytes);
    EXPECT_EQ(server.LastRequest().Header("range").rfind("bytes=", 0), 0u);
    EXPECT_EQ(events.CountStatus(ProductStatus::InstallerAvailable), 1);
}

TEST_F(UpdateManagerDownload, StoppedDownloadBecomesPausedAtTheNextStep)
{
    const std::string bytes = Payload(4000000, 3);
    Reply reply;
    reply.cut = Reply::Cut::Stall;
    reply.cutAfter = 65536;
    Publish("Big.zip", bytes, reply);
    manager.ProcessSingleProduct(MakeInfo("A"));
    ASSERT_TRUE(manager.LaunchDownload(key, kRestartDownload));
    server.WaitForStall();
    ASSERT_EQ(server.StalledCount(), 1u);

    // The stop waits for the chunk being read; let the stalled answer go on once it is asked.
    std::atomic<bool> stopping{false};
    std::thread releaser([&] {
        while (!stopping.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.ReleaseStalls();
    });
    stopping = true;
    EXPECT_TRUE(manager.StopProductDownload(key));
    releaser.join();

    // The downloader reports the stop; the status follows at the next step.
    EXPECT_EQ(Status(), ProductStatus::DownloadInProgress);
    EventRecorder events(manager);
    manager.Update();
    EXPECT_EQ(Status(), ProductStatus::DownloadPaused);
    // Announced once, as paused: a stop is no interruption.
    ASSERT_EQ(events.statuses.size(), 1u);
    EXPECT_EQ(events.statuses[0], ProductStatus::DownloadPaused);
    // A paused download is not confirmed and can be launched again.
    EXPECT_FALSE(fs::exists(ConfirmPathFor(work + "/Big.zip")));
    manager.Update();
    EXPECT_EQ(Status(), ProductStatus::DownloadPaused);
}

TEST_F(UpdateManagerDownload, FailedDownloadIsAnErrorAndStartsAfreshWhenLaunchedAgain)
{
    const std::string bytes = Payload(50000, 4);
    ServeDescription(Release("Gone.zip", bytes));
    manager.ProcessSingleProduct(MakeInfo("A"));
    EventRecorder events(manager);
    ASSERT_TRUE(manager.LaunchDownload(key, kRestartDownload));
    StepUntilDownloadEnds();
    EXPECT_EQ(Status(), ProductStatus::DownloadError);
    EXPECT_TRUE(events.SawStatus(ProductStatus::DownloadError));
    EXPECT_FALSE(events.SawStatus(ProductStatus::InstallerAvailable));
    // The downloader's reason travels with the record, for the window to say.
    EXPECT_EQ(manager.GetProduct(key).installer.failureReason,
              server.Url("/files/Gone.zip") + " answered 404 Not Found");

    server.Serve("/files/Gone.zip", Reply::Ok(bytes));
    ASSERT_TRUE(manager.LaunchDownload(key, kContinueDownload));
    EXPECT_EQ(manager.GetProduct(key).installer.failureReason, "");
    StepUntilDownloadEnds();
    EXPECT_EQ(Status(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(ReadFile(work + "/Gone.zip"), bytes);
    // Started from scratch: no range asked.
    EXPECT_EQ(server.LastRequest().Header("range"), "");
}

TEST_F(UpdateManagerDownload, ComponentsAreDownloadedAndConfirmedOneByOne)
{
    const std::string core = Payload(70000, 5);
    const std::string extra = Payload(90000, 6);
    server.Serve("/c/core.zip", Reply::Ok(core));
    server.Serve("/c/extra.zip", Reply::Ok(extra));
    server.Serve("/c/docs.zip", Reply::Ok("never asked"));
    auto component = [&](const std::string& name, const std::string& bytes, const std::string& hash) {
        const std::string kind = name.substr(0, name.find('.'));
        return ReleaseDescriptionBuilder::Empty()
            .Set(Schema::ComponentPermalink, server.Url("/c/" + name))
            .Set(Schema::ComponentChecksum, Md5(bytes))
            .Set(Schema::ComponentHash, hash)
            .Set(Schema::ComponentKind, kind)
            .Set(Schema::ComponentSize, bytes.size())
            .Set(Schema::ComponentSignature, Signature(name, bytes, kind, hash));
    };
    Publish("Whole.zip", Payload(10, 7), Reply(),
            {component("core.zip", core, "H1"), component("docs.zip", "never asked", "H2"),
             component("extra.zip", extra, "H3")});

    // The docs component is installed already, which puts the product in component mode.
    manager.SetSilentInstall(true);
    manager.ProcessSingleProduct(InfoWithInstalledComponent("A", temp / "prefs", "docs", "H2"));
    ASSERT_TRUE(manager.GetProduct(key).installer.IsComponentMode());

    EventRecorder events(manager);
    ASSERT_TRUE(manager.LaunchDownload(key, kContinueDownload));
    StepUntilDownloadEnds();
    EXPECT_EQ(Status(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(events.CountStatus(ProductStatus::InstallerAvailable), 1);
    EXPECT_EQ(ReadFile(work + "/core.zip"), core);
    EXPECT_EQ(ReadFile(work + "/extra.zip"), extra);
    EXPECT_FALSE(fs::exists(work + "/docs.zip"));
    EXPECT_FALSE(fs::exists(work + "/Whole.zip"));
    EXPECT_TRUE(ValidateConfirmFile(work + "/core.zip", work + "/core.zip.confirm"));
    EXPECT_TRUE(ValidateConfirmFile(work + "/extra.zip", work + "/extra.zip.confirm"));
    const auto& installed = manager.GetProduct(key).installer.components;
    ASSERT_EQ(installed.size(), 3u);
    EXPECT_EQ(installed[0].status.load(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(installed[1].status.load(), ProductStatus::UpToDate);
    EXPECT_EQ(installed[2].status.load(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(server.RequestCount("/c/docs.zip"), 0u);
}

// --- restarts ----------------------------------------------------------------------------

struct RestartCase
{
    const char* name;
    bool checksumPublished;
    bool confirmed;
    // The range asked for the 150000-byte installer with 100000 bytes on disk; "" when the
    // file was not kept.
    const char* range;
};

class UpdateManagerRestart : public UpdateManagerDownload, public ::testing::WithParamInterface<RestartCase>
{
};

TEST_P(UpdateManagerRestart, FileOfAnEarlierRunIsKeptWhenItCanBeChecked)
{
    const RestartCase& c = GetParam();
    const std::string bytes = Payload(150000, 8);
    server.Serve("/files/Setup.zip", Reply::Ok(bytes));
    ReleaseDescriptionBuilder release = Release("Setup.zip", bytes);
    release.Set(Schema::Size, bytes.size());
    if (c.checksumPublished)
        release.Set(Schema::Checksum, Md5(bytes));
    ServeDescription(release);
    // What an earlier run left: part of the file, maybe with a confirmation that no longer holds.
    const std::string installer = work + "/Setup.zip";
    ASSERT_TRUE(WriteFile(installer, bytes.substr(0, 100000)));
    if (c.confirmed)
    {
        ASSERT_TRUE(WriteFile(ConfirmPathFor(installer), "{}"));
    }
    manager.ProcessSingleProduct(MakeInfo("A"));

    ASSERT_TRUE(manager.LaunchDownload(key, kRestartDownload));
    StepUntilDownloadEnds();
    EXPECT_EQ(Status(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(ReadFile(installer), bytes);
    EXPECT_EQ(server.RequestCount("/files/Setup.zip"), 1u);
    EXPECT_EQ(server.LastRequest().Header("range"), c.range);
    EXPECT_TRUE(ValidateConfirmFile(installer, ConfirmPathFor(installer)));
}

INSTANTIATE_TEST_SUITE_P(Files, UpdateManagerRestart,
                         ::testing::Values(RestartCase{"Checked", true, false, "bytes=67232-"},
                                           RestartCase{"CheckedWithStaleConfirmation", true, true, "bytes=67232-"},
                                           RestartCase{"Unchecked", false, false, ""}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

TEST_F(UpdateManagerDownload, KeptFileOfAnotherReleaseEndsAsTheNewRelease)
{
    const std::string bytes = Payload(150000, 9);
    Publish("Setup.zip", bytes, Reply());
    ASSERT_TRUE(WriteFile(work + "/Setup.zip", Payload(100000, 10)));
    manager.ProcessSingleProduct(MakeInfo("A"));

    ASSERT_TRUE(manager.LaunchDownload(key, kRestartDownload));
    StepUntilDownloadEnds();
    EXPECT_EQ(Status(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(ReadFile(work + "/Setup.zip"), bytes);
    // Resumed, failed its checks, fetched again whole.
    EXPECT_EQ(server.RequestCount("/files/Setup.zip"), 2u);
    EXPECT_EQ(server.LastRequest().Header("range"), "");
}

// --- attempts of a breaking link -------------------------------------------------------------

struct LinkCase
{
    const char* name;
    std::size_t size;
    // The link breaks after this many body bytes of every answer.
    std::size_t breakAfter;
    // Bytes of the file on disk before the first launch.
    std::size_t partial;
    bool progress;
};

class UpdateManagerBreakingLink : public UpdateManagerDownload, public ::testing::WithParamInterface<LinkCase>
{
};

TEST_P(UpdateManagerBreakingLink, OnlyAttemptsThatMoveTheFileOnAreProgress)
{
    const LinkCase& c = GetParam();
    const std::string bytes = Payload(c.size, 11);
    Reply reply;
    reply.cut = Reply::Cut::Close;
    reply.cutAfter = c.breakAfter;
    Publish("Setup.zip", bytes, reply);
    if (c.partial > 0)
    {
        ASSERT_TRUE(WriteFile(work + "/Setup.zip", bytes.substr(0, c.partial)));
    }
    manager.ProcessSingleProduct(MakeInfo("A"));

    ASSERT_TRUE(manager.LaunchDownload(key, kRestartDownload));
    int attempts = 1;
    for (StepUntilDownloadEnds(); Status() == ProductStatus::DownloadInterrupted && attempts < 40;
         StepUntilDownloadEnds())
    {
        EXPECT_EQ(manager.LastDownloadAttemptProgressed(key), c.progress) << "attempt " << attempts;
        // Without progress a few attempts show that none ever counts as such.
        if (!c.progress && attempts == 4)
            break;
        ASSERT_TRUE(manager.LaunchDownload(key, kContinueDownload));
        ++attempts;
    }
    if (c.progress)
    {
        EXPECT_EQ(Status(), ProductStatus::InstallerAvailable);
        EXPECT_EQ(ReadFile(work + "/Setup.zip"), bytes);
        // Each attempt keeps all but the last 32 KiB of what it fetched.
        EXPECT_GE(attempts, static_cast<int>((c.size - c.partial) / (c.breakAfter - 32768)));
    }
    else
    {
        EXPECT_EQ(Status(), ProductStatus::DownloadInterrupted);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, UpdateManagerBreakingLink,
                         ::testing::Values(LinkCase{"DropsEvery150KB", 1000000, 150000, 0, true},
                                           LinkCase{"DropsEvery150KBAfterAnEarlierRun", 1000000, 150000, 400000, true},
                                           // Each answer ends inside what a resume fetches again.
                                           LinkCase{"BreaksBeforeTheRefetchedTail", 300000, 20000, 0, false},
                                           LinkCase{"BreaksBeforeTheRefetchedTailAfterAnEarlierRun", 300000, 20000,
                                                    100000, false}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

} // namespace
