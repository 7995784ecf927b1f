// A product released with components whose whole installer was downloaded: an install launched
// silently installs that whole installer, not components that were never downloaded, and only
// what was really installed is reported "install complete".
#include "EngineTestHelpers.h"
#include "InstallTestHelpers.h"

#include "records/DownloadConfirmation.h"
#include "install/InstallThread.h"

#include <Poco/Zip/Compress.h>

#include <gtest/gtest.h>

namespace
{

using namespace EngineTest;
using InstallTest::WaitFor;

class UpdateManagerComponentInstall : public ::testing::Test
{
protected:
    UpdateManagerComponentInstall() : work(temp / "work"), manager("", "http://127.0.0.1:9", "mac", work)
    {
        manager.SetQueryServer(false);
        MakePrivateDirectory(work);
        fs::create_directory(prefs);
    }

    ~UpdateManagerComponentInstall() override
    {
        // The worker must be gone before the records it may still point at.
        InstallThread::Kill();
    }

    // A zip of one file made with POCO's compressor.
    std::string MakeZip(const std::string& name, const std::string& content)
    {
        const fs::path folder = fs::path(temp.Path()) / ("zip-" + name);
        fs::create_directories(folder);
        WriteFile((folder / name).string(), content);
        const std::string zipPath = temp / (name + ".zip");
        std::ofstream out(zipPath, std::ios::binary);
        Poco::Zip::Compress compress(out, true);
        compress.addRecursive(Poco::Path::forDirectory(folder.string()), Poco::Zip::ZipCommon::CL_NORMAL, true);
        compress.close();
        out.close();
        return ReadFile(zipPath);
    }

    // The product with the given components, its whole installer downloaded and confirmed
    // while the manager did not install silently.
    ProductData& WholeInstallerDownloaded(const ProductKey& key, const std::vector<ComponentDescription>& components,
                                          const std::string& installerBytes)
    {
        ProductInfo info = MakeInfo(key.sku);
        info.prefsPath = prefs + "/prefs.plist";
        manager.ProcessSingleProduct(info);
        ProductData& record = manager.GetProduct(key);
        record.description.latestVersion = "1.0";
        record.description.permalink = "http://files.invalid/dl/" + key.sku + ".zip";
        record.description.components = components;
        manager.RefreshProduct(key);
        WriteFile(record.installer.installerPath, installerBytes);
        WriteConfirmFile(record.installer, "", "");
        manager.RefreshProduct(key);
        EXPECT_EQ(record.installer.status.load(), ProductStatus::InstallerAvailable);
        EXPECT_FALSE(record.installer.IsComponentMode());
        return record;
    }

    TemporaryDirectory temp;
    std::string work;
    std::string prefs = temp / "prefs";
    UpdateManager manager;
};

TEST_F(UpdateManagerComponentInstall, SilentInstallOfAWholeDownloadInstallsTheWholeInstaller)
{
    struct Case
    {
        const char* name;
        std::vector<ComponentDescription> components;
        // Whether the whole installer is a good zip.
        bool goodInstaller;
    };
    const std::vector<Case> cases = {
        // Installed already, which would put a silent record in component mode.
        {"one component installed",
         {{"http://files.invalid/c/core.zip", "", "H1", "core", 10},
          {"http://files.invalid/c/docs.zip", "", "H2", "docs", 10}},
         true},
        // No file name: the component's status is unknown, which also means component mode.
        {"component URL ending in a slash",
         {{"http://files.invalid/c/core.zip", "", "H1", "core", 10}, {"http://files.invalid/c/", "", "H2", "docs", 10}},
         true},
        {"component URL ending in a slash, broken whole installer",
         {{"http://files.invalid/c/core.zip", "", "H1", "core", 10}, {"http://files.invalid/c/", "", "H2", "docs", 10}},
         false},
    };
    WriteFile(prefs + "/Installcore.info", "core\nH1\n");
    const std::string good = MakeZip("whole.txt", "the whole product");

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string index = std::to_string(&c - cases.data());
        const std::string destination = temp / ("dest-" + index);
        const ProductKey key("A" + index, "soft");
        ProductData& record = WholeInstallerDownloaded(key, c.components, c.goodInstaller ? good : "PK not a zip");

        EventRecorder events(manager);
        ASSERT_TRUE(manager.LaunchInstall(key, kSilentInstall, kNoLaunchArguments, destination));
        ASSERT_TRUE(WaitFor([&] {
            manager.Update();
            manager.ProcessCompletedInstalls();
            return InstallCameBack(manager, key);
        }));

        EXPECT_EQ(fs::exists(destination + "/whole.txt"), c.goodInstaller);
        // The window relaunches the product as updated on "install complete" alone.
        EXPECT_EQ(events.SawStatus(ProductStatus::InstallComplete), c.goodInstaller);
        EXPECT_EQ(events.SawStatus(ProductStatus::Error), !c.goodInstaller);
        EXPECT_FALSE(record.installer.IsComponentMode());
        EXPECT_TRUE(record.installer.silent);
    }
}

} // namespace
