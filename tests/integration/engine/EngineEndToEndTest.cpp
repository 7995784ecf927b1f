// A product goes the whole way in one process: the manager asks a loopback resources server,
// downloads the installer in the background, and the install thread installs it with the
// bundle's stand-in tools (a disk image's package silently, through the privileged helper).
#include "EngineTestHelpers.h"

#include "install/DiskImage.h"
#include "records/DownloadConfirmation.h"
#include "HelperRegistration.h"
#include "TestPackage.h"
#include "install/InstallThread.h"
#include "LoopbackHttpServer.h"
#include "ReleaseDescriptionBuilder.h"
#include "ScopedEnvironment.h"

#include <Poco/MD5Engine.h>
#include <Poco/Zip/Compress.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{

using namespace EngineTest;
using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::ReleaseDescriptionBuilder;
using Velmora::Test::Reply;
using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;

const char* const kHelperLabel = "com.Velmora.InstallHelper";

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Payload(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + (i >> 11)) & 0xff);
    return bytes;
}

using Velmora::Test::ScopedEnvironment;

// Plays the window's part: relaunches paused or interrupted downloads and launches the
// install once the installer is available.
class Driver : public Velmora::IEventListener<ProductChangedEvent>
{
public:
    Driver(UpdateManager& manager, ProductKey key, bool silent, std::string destination)
        : m_manager(manager), m_key(std::move(key)), m_silent(silent), m_destination(std::move(destination))
    {
        m_manager.Subscribe(this);
    }
    ~Driver() override
    {
        m_wakeUp->Clear();
        m_manager.Unsubscribe(this);
    }

    void OnEvent(const ProductChangedEvent&) override
    {
        const ProductStatus status = m_manager.GetProduct(m_key).installer.status.load();
        statuses.push_back(status);
        switch (status)
        {
        case ProductStatus::DownloadPaused:
        case ProductStatus::DownloadInterrupted:
            if (relaunches < 10)
            {
                ++relaunches;
                m_manager.LaunchDownload(m_key, kContinueDownload);
            }
            else
                failed = true;
            break;
        case ProductStatus::InstallerAvailable:
            if (!installLaunched)
            {
                installLaunched = true;
                m_manager.LaunchInstall(m_key, m_silent, kNoLaunchArguments, m_destination);
            }
            break;
        case ProductStatus::DownloadError:
        case ProductStatus::Error:
            failed = true;
            break;
        default:
            break;
        }
    }

    // From now on the engine wakes the driver (before anything is launched: no wake-up lost).
    void ListenForWakeUps()
    {
        m_wakeUp->Set([this] {
            std::lock_guard<std::mutex> guard(m_wakeLock);
            ++m_pendingWakeUps;
            m_woken.notify_one();
        });
        m_manager.SetWakeUp(m_wakeUp);
    }

    // Steps the engine only when it wakes the driver, as the window does, until the install
    // came back or something failed; a hand-off that needs a poll leaves it waiting in vain.
    bool RunOnWakeUps()
    {
        while (!finished && !failed)
        {
            std::unique_lock<std::mutex> guard(m_wakeLock);
            if (!m_woken.wait_for(guard, std::chrono::seconds(60), [this] { return m_pendingWakeUps > 0; }))
                break;
            m_pendingWakeUps = 0;
            guard.unlock();
            ++wakeUps;
            m_manager.Update();
            m_manager.ProcessCompletedInstalls();
            finished = installLaunched && InstallCameBack(m_manager, m_key);
        }
        return finished && !failed;
    }

    // The window's timer, until the install came back or something failed.
    bool Run()
    {
        for (int i = 0; i < 12000 && !finished && !failed; ++i)
        {
            m_manager.Update();
            m_manager.ProcessCompletedInstalls();
            finished = installLaunched && InstallCameBack(m_manager, m_key);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return finished && !failed;
    }

    bool Saw(ProductStatus status) const
    {
        for (ProductStatus seen : statuses)
        {
            if (seen == status)
                return true;
        }
        return false;
    }

    std::vector<ProductStatus> statuses;
    int wakeUps = 0;
    int relaunches = 0;
    bool installLaunched = false;
    bool finished = false;
    bool failed = false;

private:
    UpdateManager& m_manager;
    ProductKey m_key;
    bool m_silent;
    std::string m_destination;
    const std::shared_ptr<Velmora::WakeUp> m_wakeUp = std::make_shared<Velmora::WakeUp>();
    std::mutex m_wakeLock;
    std::condition_variable m_woken;
    int m_pendingWakeUps = 0;
};

class EngineEndToEnd : public ::testing::Test
{
protected:
    EngineEndToEnd()
        : work(temp / "work"),
          tools(temp / "tools"),
          toolOverride("VELMORA_TOOL_DIR", tools),
          serviceOverride("VELMORA_SERVICE_DIR", temp / "services"),
          helperOverride("VELMORA_HELPER_TOOLS_DIR", temp / "helper-tools")
    {
        // Private tool folder: the bundle's stand-ins, reached through one table of paths.
        fs::create_directory(tools);
        for (const char* tool : {"hdiutil", "umount", "open", "installer"})
            fs::create_symlink(fs::path(VELMORA_BUNDLE_TOOLS_DIR) / tool, fs::path(tools) / tool);
        for (const char* folder : {"services", "helper-tools"})
        {
            fs::create_directory(temp.FsPath() / folder);
            fs::permissions(temp.FsPath() / folder, fs::owner_all);
        }
    }

    ~EngineEndToEnd() override
    {
        InstallThread::Kill();
        Velmora::Platform::StopInstalledHelper(kHelperLabel);
    }

    // Publishes release 1.0 of product A with the given installer bytes, signed as the maker does.
    void Publish(const std::string& fileName, const std::string& bytes, Reply reply = Reply())
    {
        reply.body = bytes;
        server.Serve("/files/" + fileName, reply);
        server.Serve(
            "/api/resources/soft/A/mac/latest",
            Reply::Ok(ReleaseDescriptionBuilder::Answer({ReleaseDescriptionBuilder("A")
                                                             .Set(Schema::Name, "Product A")
                                                             .Set(Schema::Permalink, server.Url("/files/" + fileName))
                                                             .Set(Schema::Size, bytes.size())
                                                             .Set(Schema::Checksum, Md5(bytes))
                                                             .SignFor(bytes)})));
    }

    // A zip of the folder's tree, as Product_1.0.zip beside it.
    std::string ZipOf(const std::string& folder)
    {
        const std::string zip = temp / "Product_1.0.zip";
        std::ofstream out(zip, std::ios::binary);
        Poco::Zip::Compress compress(out, true);
        compress.addRecursive(Poco::Path(folder + "/"), Poco::Zip::ZipCommon::CL_NORMAL, true);
        compress.close();
        return zip;
    }

    // Starts like the window: register the product, check it, launch the download.
    void Start(UpdateManager& manager)
    {
        manager.ProcessSingleProduct(MakeInfo("A"));
        ASSERT_EQ(manager.GetProduct(key).installer.status.load(), ProductStatus::UpdateNeeded);
        ASSERT_TRUE(manager.LaunchDownload(key, kRestartDownload));
    }

    TemporaryDirectory temp;
    std::string work;
    std::string tools;
    ScopedEnvironment toolOverride;
    ScopedEnvironment serviceOverride;
    ScopedEnvironment helperOverride;
    LoopbackHttpServer server;
    ProductKey key{"A", "soft"};
};

TEST_F(EngineEndToEnd, ZipReleaseIsDownloadedAndUnpacked)
{
    const std::string content = temp / "content";
    fs::create_directories(content + "/bin");
    WriteFile(content + "/bin/product", "#!/bin/sh\necho product 1.0\n");
    WriteFile(content + "/README", "Product A 1.0");
    const std::string zip = ZipOf(content);
    Publish("Product_1.0.zip", ReadFile(zip));
    const std::string destination = temp / "installed";
    fs::create_directory(destination);

    UpdateManager manager("", server.BaseUrl(), "mac", work);
    Driver driver(manager, key, kSilentInstall, destination);
    Start(manager);
    ASSERT_TRUE(driver.Run()) << "statuses seen: " << driver.statuses.size();

    EXPECT_TRUE(driver.Saw(ProductStatus::InstallerAvailable));
    EXPECT_TRUE(driver.Saw(ProductStatus::InstallInProgress));
    EXPECT_TRUE(driver.Saw(ProductStatus::InstallComplete));
    EXPECT_EQ(ReadFile(destination + "/README"), "Product A 1.0");
    EXPECT_TRUE(fs::exists(destination + "/bin/product"));
    // The downloaded installer stays until the window cancels the download.
    EXPECT_TRUE(fs::exists(work + "/Product_1.0.zip"));
    EXPECT_TRUE(manager.CancelProductDownload(key));
    EXPECT_FALSE(fs::exists(work + "/Product_1.0.zip"));
    EXPECT_FALSE(fs::exists(ConfirmPathFor(work + "/Product_1.0.zip")));
}

TEST_F(EngineEndToEnd, WakeUpsAloneCarryTheUpdateFromDownloadToInstalled)
{
    const std::string content = temp / "content";
    fs::create_directories(content);
    WriteFile(content + "/README", "Product A 1.0");
    const std::string zip = ZipOf(content);
    // An interruption on the way: the relaunched download must wake the engine as well.
    Reply reply;
    reply.cut = Reply::Cut::Close;
    reply.cutAfter = 100;
    reply.cutCount = 1;
    Publish("Product_1.0.zip", ReadFile(zip), reply);
    const std::string destination = temp / "installed";
    fs::create_directory(destination);

    UpdateManager manager("", server.BaseUrl(), "mac", work);
    Driver driver(manager, key, kSilentInstall, destination);
    driver.ListenForWakeUps();
    Start(manager);
    ASSERT_TRUE(driver.RunOnWakeUps()) << "woken " << driver.wakeUps << " times";

    EXPECT_EQ(driver.relaunches, 1);
    EXPECT_TRUE(driver.Saw(ProductStatus::InstallComplete));
    EXPECT_EQ(ReadFile(destination + "/README"), "Product A 1.0");
}

TEST_F(EngineEndToEnd, DiskImagePackageIsInstalledSilentlyThroughTheHelper)
{
#ifndef VELMORA_TEST_BUNDLE
    GTEST_SKIP() << "the helper is not built";
#endif
    if (::geteuid() != 0)
        GTEST_SKIP() << "installing the helper without a password prompt needs root";

    // The package installs into "/", so its payload names a private folder of this test.
    const std::string target = temp / "target";
    fs::create_directory(target);
    const std::string relative = target.substr(1);
    const fs::path packageRoot = temp.FsPath() / "pkgroot";
    fs::create_directories(packageRoot / "payload" / relative);
    WriteFile((packageRoot / "payload" / relative / "product.txt").string(), "Product A 1.0 installed");
    const fs::path volume = temp.FsPath() / "volume";
    fs::create_directory(volume);
    ASSERT_EQ(0, RunProgram("/bin/tar",
                            {"-czf", (volume / "Product A.pkg").string(), "-C", packageRoot.string(), "payload"}));
    std::string error;
    // Sealed for the product being updated, as the updater requires.
    ASSERT_TRUE(
        Velmora::Test::SealPackage((volume / "Product A.pkg").string(), key.sku, "1.0", VELMORA_DEV_SIGNING_KEY, error))
        << error;
    WriteFile((volume / "ReadMe.txt").string(), "not a package");
    const std::string image = temp / "Product_1.0.dmg";
    ASSERT_EQ(0,
              RunProgram("/usr/bin/xorriso", {"-as", "mkisofs", "-quiet", "-r", "-J", "-o", image, volume.string()}));
    Publish("Product_1.0.dmg", ReadFile(image));

    UpdateManager manager("", server.BaseUrl(), "mac", work);
    Driver driver(manager, key, kSilentInstall, kBesideTheArchive);
    Start(manager);
    ASSERT_TRUE(driver.Run());

    EXPECT_TRUE(driver.Saw(ProductStatus::InstallComplete));
    EXPECT_EQ(ReadFile(target + "/product.txt"), "Product A 1.0 installed");
    // The volume was detached again.
    EXPECT_FALSE(fs::exists("/Volumes/updatemanager/ReadMe.txt"));
}

TEST_F(EngineEndToEnd, DownloadInterruptedSeveralTimesCompletesOnRelaunches)
{
    const std::string bytes = Payload(400000);
    Reply reply;
    reply.cut = Reply::Cut::Close;
    reply.cutAfter = 90000;
    reply.cutCount = 3;
    // Not an archive the install could use: only the download matters here.
    Publish("Product_1.0.bin", bytes, reply);

    UpdateManager manager("", server.BaseUrl(), "mac", work);
    Driver driver(manager, key, kInteractiveInstall, kBesideTheArchive);
    Start(manager);
    for (int i = 0; i < 12000 && !driver.installLaunched && !driver.failed; ++i)
    {
        manager.Update();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(driver.installLaunched);
    EXPECT_EQ(driver.relaunches, 3);
    // The download completed once, over all its attempts.
    EXPECT_EQ(std::count(driver.statuses.begin(), driver.statuses.end(), ProductStatus::InstallerAvailable), 1);
    const std::string installer = work + "/Product_1.0.bin";
    EXPECT_EQ(Md5(ReadFile(installer)), Md5(bytes));
    EXPECT_TRUE(ValidateConfirmFile(installer, ConfirmPathFor(installer)));

    const auto requests = server.Requests();
    std::size_t ranged = 0;
    for (const auto& request : requests)
    {
        if (request.target.find("/files/") != std::string::npos && !request.Header("range").empty())
            ++ranged;
    }
    EXPECT_EQ(ranged, 3u);
}

} // namespace
