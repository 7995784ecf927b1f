// The engine and the install thread: launching an install, taking finished installs back,
// a full install queue, and records the engine leaves alone while they are being installed.
#include "EngineTestHelpers.h"
#include "InstallTestHelpers.h"

#include "records/DownloadConfirmation.h"
#include "install/InstallThread.h"
#include "LoopbackHttpServer.h"

#include <Poco/Zip/Compress.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace EngineTest;
using InstallTest::WaitFor;

void MakeZip(const std::string& zipPath, const std::string& sourceFolder)
{
    std::ofstream out(zipPath, std::ios::binary);
    Poco::Zip::Compress compress(out, true);
    compress.addRecursive(Poco::Path(sourceFolder + "/"), Poco::Zip::ZipCommon::CL_NORMAL, true);
    compress.close();
}

// Stands in for the updater's window: notes what it is told, in order, and on "install
// complete" deletes the downloaded installer, as the window does before it relaunches.
class WindowStandIn : public Velmora::IEventListener<ProductChangedEvent>
{
public:
    WindowStandIn(UpdateManager& manager, ProductKey key) : m_manager(manager), m_key(std::move(key))
    {
        m_manager.Subscribe(this);
    }
    ~WindowStandIn() override { m_manager.Unsubscribe(this); }

    void OnEvent(const ProductChangedEvent&) override
    {
        const ProductStatus status = m_manager.GetProductStatus(m_key);
        told.push_back(std::string("changed: ") + ProductStatusText(status));
        if (status == ProductStatus::InstallComplete)
            m_manager.CancelProductDownload(m_key);
    }

    std::vector<std::string> told;

private:
    UpdateManager& m_manager;
    ProductKey m_key;
};

class UpdateManagerInstall : public ::testing::Test
{
protected:
    UpdateManagerInstall() : work(temp / "work"), manager("", "http://127.0.0.1:9", "mac", work)
    {
        manager.SetQueryServer(false);
        MakePrivateDirectory(work);
    }

    ~UpdateManagerInstall() override
    {
        // The worker must be gone before the records it may still point at.
        InstallThread::Kill();
        if (m_toolsOverridden)
            ::unsetenv("VELMORA_TOOL_DIR");
    }

    // A product whose downloaded, confirmed installer is the given file.
    ProductData& Available(const std::string& sku, const std::string& fileName, const std::string& content)
    {
        const ProductKey key(sku, "soft");
        manager.ProcessSingleProduct(MakeInfo(sku));
        ProductData& record = manager.GetProduct(key);
        record.description.latestVersion = "1.0";
        record.description.permalink = "http://files.invalid/dl/" + fileName;
        manager.RefreshProduct(key);
        WriteFile(record.installer.installerPath, content);
        WriteConfirmFile(record.installer, "", "");
        manager.RefreshProduct(key);
        EXPECT_EQ(record.installer.status.load(), ProductStatus::InstallerAvailable);
        return record;
    }

    // An "open" tool that holds the install until the test lets it go.
    void UseBlockingOpenTool()
    {
        const std::string tools = temp / "tools";
        fs::create_directory(tools);
        WriteFile(tools + "/open", "#!/bin/sh\n"
                                   "touch '" +
                                       tools +
                                       "/started'\n"
                                       "i=0\n"
                                       "while [ ! -e '" +
                                       tools +
                                       "/release' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                                       "exit 0\n");
        fs::permissions(tools + "/open", fs::owner_all);
        ::setenv("VELMORA_TOOL_DIR", tools.c_str(), 1);
        m_toolsOverridden = true;
    }

    // Runs the window's steps until the engine has taken the product's install back.
    void StepUntilTakenBack(const ProductKey& key)
    {
        ASSERT_TRUE(WaitFor([&] {
            manager.Update();
            manager.ProcessCompletedInstalls();
            return InstallCameBack(manager, key);
        }));
    }

    TemporaryDirectory temp;
    std::string work;
    // Records pushed by the tests themselves; declared before the manager, so they outlive it.
    std::vector<std::unique_ptr<Installer>> foreign;
    UpdateManager manager;
    bool m_toolsOverridden = false;
};

TEST_F(UpdateManagerInstall, FinishedInstallIsTakenBackAndRefreshed)
{
    // The release installed is the product's version now; whether that is up to date depends on
    // what the server published while the install ran.
    struct Case
    {
        std::string name;
        std::string latestVersionMeanwhile;
        ProductStatus after;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"nothing newer", "1.0", ProductStatus::UpToDate, "Install of product 'soft/A' succeeded"},
        {"a newer release", "1.1", ProductStatus::UpdateNeeded, "Install of product 'soft/A' failed or was cancelled"},
    };
    const std::string content = temp / "content";
    fs::create_directory(content);
    WriteFile(content + "/app.txt", "installed app");
    const std::string zip = temp / "Product.zip";
    MakeZip(zip, content);

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string destination = temp / ("dest-" + c.latestVersionMeanwhile);
        fs::create_directory(destination);
        ProductData& record = Available("A", "Product.zip", ReadFile(zip));
        const std::string installerPath = record.installer.installerPath;
        const ProductKey key("A", "soft");

        EventRecorder events(manager);
        auto log = CaptureEngineLog();
        ASSERT_TRUE(manager.LaunchInstall(key, kSilentInstall, kNoLaunchArguments, destination));
        EXPECT_EQ(record.installer.status.load(), ProductStatus::InstallerStart);
        manager.Update();
        EXPECT_EQ(manager.GetProductStatus(key), ProductStatus::InstallInProgress);
        record.description.latestVersion = c.latestVersionMeanwhile;
        record.description.permalink = "http://files.invalid/dl/Product_" + c.latestVersionMeanwhile + ".zip";
        StepUntilTakenBack(key);

        EXPECT_EQ(ReadFile(destination + "/app.txt"), "installed app");
        EXPECT_TRUE(events.SawStatus(ProductStatus::InstallInProgress));
        EXPECT_TRUE(events.SawStatus(ProductStatus::InstallComplete));
        EXPECT_TRUE(log.Contains("Installation of A" + installerPath + " complete with status install complete"))
            << log.Text();
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_EQ(record.description.localVersion, "1.0");
        EXPECT_EQ(record.installer.status.load(), c.after);
    }
}

TEST_F(UpdateManagerInstall, CompletedInstallIsPublishedWithoutAskingTheServer)
{
    // The server answers nothing any more: every request hangs until the test ends.
    Velmora::Test::LoopbackHttpServer server;
    Velmora::Test::Reply stalled = Velmora::Test::Reply::Ok(R"({"resources": []})");
    stalled.cut = Velmora::Test::Reply::Cut::Stall;
    server.Serve("/api/resources/soft/A/mac/latest", stalled);

    const std::string content = temp / "content";
    WriteFile(content + "/app.txt", "installed app");
    const std::string zip = temp / "Product.zip";
    MakeZip(zip, content);
    ProductData& record = Available("A", "Product.zip", ReadFile(zip));
    manager.SetServer(server.BaseUrl());
    manager.SetQueryServer(true);
    const ProductKey key("A", "soft");

    EventRecorder events(manager);
    auto log = CaptureEngineLog();
    ASSERT_TRUE(manager.LaunchInstall(key, kSilentInstall, kNoLaunchArguments, temp / "dest"));
    manager.Update();
    record.description.localVersion = "1.0";
    StepUntilTakenBack(key);

    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(events.SawStatus(ProductStatus::InstallComplete));
    EXPECT_TRUE(log.Contains("Install of product 'soft/A' succeeded")) << log.Text();
    // Refreshed from the files alone.
    EXPECT_EQ(record.installer.status.load(), ProductStatus::UpToDate);
    EXPECT_EQ(ReadFile(temp / "dest/app.txt"), "installed app");
}

TEST_F(UpdateManagerInstall, RecordBackFromTheWorkerButNotYetTakenIsLeftAlone)
{
    // What a caller may do between the worker handing the record back and the engine taking it.
    const ProductKey key("A", "soft");
    struct Case
    {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"engine step", [&] { manager.Update(); }},
        {"cancel", [&] { manager.CancelProductDownload(key); }},
        {"stop", [&] { manager.StopProductDownload(key); }},
        {"refresh", [&] { manager.RefreshProduct(key); }},
        {"fresh download", [&] { manager.LaunchDownload(key, kRestartDownload); }},
        {"resumed download", [&] { manager.LaunchDownload(key, kContinueDownload); }},
        {"install", [&] { manager.LaunchInstall(key, kSilentInstall, kNoLaunchArguments, kBesideTheArchive); }},
    };
    const std::string content = temp / "content";
    WriteFile(content + "/app.txt", "installed app");
    const std::string zip = temp / "Product.zip";
    MakeZip(zip, content);

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string destination = temp / ("dest-" + std::string(c.name));
        ProductData& record = Available("A", "Product.zip", ReadFile(zip));
        WindowStandIn window(manager, key);
        auto log = CaptureEngineLog();
        ASSERT_TRUE(manager.LaunchInstall(key, kSilentInstall, kNoLaunchArguments, destination));
        manager.Update();
        ASSERT_TRUE(WaitFor([] { return InstallThread::Instance().HasFinishedInstallers(); }));

        c.call();
        // Still the worker's record: neither its status nor its installer touched, and the
        // worker's "install complete" not yet taken for the engine's.
        EXPECT_EQ(record.installer.status.load(), ProductStatus::InstallComplete);
        EXPECT_EQ(manager.GetProductStatus(key), ProductStatus::InstallInProgress);
        EXPECT_TRUE(fs::exists(record.installer.installerPath));

        // The window's next tick.
        manager.Update();
        manager.ProcessCompletedInstalls();

        EXPECT_FALSE(log.Contains("| error")) << log.Text();
        EXPECT_TRUE(log.Contains("Install of product 'soft/A' succeeded")) << log.Text();
        const std::vector<std::string> expected = {"changed: install in progress", "changed: install complete"};
        EXPECT_EQ(window.told, expected);
        EXPECT_EQ(record.installer.status.load(), ProductStatus::UpToDate);
        EXPECT_EQ(ReadFile(destination + "/app.txt"), "installed app");
        EXPECT_FALSE(fs::exists(record.installer.installerPath));
    }
}

TEST_F(UpdateManagerInstall, FullQueueLeavesTheInstallerAvailable)
{
    UseBlockingOpenTool();
    ProductData& first = Available("A", "First.pkg", "package");
    ProductData& second = Available("B", "Second.pkg", "package");
    const ProductKey keyA("A", "soft");
    const ProductKey keyB("B", "soft");

    ASSERT_TRUE(manager.LaunchInstall(keyA, kInteractiveInstall, kNoLaunchArguments, kBesideTheArchive));
    manager.Update();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(temp / "tools/started"); }));
    EXPECT_EQ(first.installer.status.load(), ProductStatus::InstallInProgress);

    // The worker is busy: fill its pending queue to the brim.
    for (std::size_t i = 0; i < InstallThread::kQueueCapacity; ++i)
    {
        foreign.push_back(std::make_unique<Installer>());
        foreign.back()->productKey = ProductKey("foreign" + std::to_string(i), "soft");
        foreign.back()->status = ProductStatus::Unknown;
        ASSERT_TRUE(InstallThread::Instance().PushInstaller(foreign.back().get()));
    }

    EventRecorder events(manager);
    ASSERT_TRUE(manager.LaunchInstall(keyB, kInteractiveInstall, kNoLaunchArguments, kBesideTheArchive));
    manager.Update();
    EXPECT_EQ(second.installer.status.load(), ProductStatus::InstallerAvailable);
    // From InstallerStart back to InstallerAvailable: one change, one event.
    ASSERT_EQ(events.changed.size(), 1u);
    EXPECT_EQ(events.changed[0], keyB);
    EXPECT_EQ(events.statuses[0], ProductStatus::InstallerAvailable);

    // While the worker holds the first record the engine leaves it and its file alone.
    manager.RefreshProduct(keyA);
    EXPECT_EQ(first.installer.status.load(), ProductStatus::InstallInProgress);
    EXPECT_FALSE(manager.LaunchDownload(keyA, kRestartDownload));
    EXPECT_FALSE(manager.CancelProductDownload(keyA));
    EXPECT_TRUE(fs::exists(first.installer.installerPath));

    WriteFile(temp / "tools/release", "");
    StepUntilTakenBack(keyA);
    EXPECT_EQ(events.changed.back(), keyA);
    // The second product can be launched again once there is room.
    EXPECT_TRUE(manager.LaunchInstall(keyB, kInteractiveInstall, kNoLaunchArguments, kBesideTheArchive));
}

} // namespace
