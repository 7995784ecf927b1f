// The silent install path of the updater binary: a disk image holding a package, installed by
// the privileged helper that the updater registers from its own bundle.
#include "UpdaterRunFixture.h"

#include "HelperRegistration.h"
#include "TestPackage.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char* const helperLabel = "com.Velmora.InstallHelper";

class UpdaterSilentInstallTest : public UpdaterRunTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "installing the privileged helper needs root";
        UpdaterRunTest::SetUp();
        // The helper is looked up and stopped through the same private directories.
        setenv("VELMORA_SERVICE_DIR", (directory / "services").c_str(), 1);
        setenv("VELMORA_HELPER_TOOLS_DIR", (directory / "helper-tools").c_str(), 1);
        chmod((directory / "services").c_str(), 0755);
        volumesExisted = fs::exists("/Volumes");
    }

    void TearDown() override
    {
        if (directory.empty())
            return;
        Velmora::Platform::StopInstalledHelper(helperLabel);
        unsetenv("VELMORA_SERVICE_DIR");
        unsetenv("VELMORA_HELPER_TOOLS_DIR");
        std::error_code ignored;
        if (!volumesExisted)
            fs::remove("/Volumes", ignored);
        UpdaterRunTest::TearDown();
    }

    bool Run(const std::string& program, const std::vector<std::string>& arguments)
    {
        ChildProcess child;
        if (!child.Start(program, arguments))
            return false;
        const ChildResult result = child.Wait(runTimeoutSeconds);
        return result.finished && result.exitStatus == 0;
    }

    // A package that installs <directory>/installed/VERSION, sealed for product, inside an ISO
    // 9660 image.
    std::string MakeDiskImage(const std::string& product = "prod")
    {
        const fs::path package = directory / "package";
        const fs::path payload = package / "payload";
        // Folders on the way keep the modes of the real ones they are installed over.
        fs::path real = "/";
        fs::create_directories(payload);
        for (const fs::path& part : (directory / "installed").relative_path())
        {
            real /= part;
            fs::create_directories(payload / real.relative_path());
            struct stat info
            {
            };
            if (stat(real.c_str(), &info) == 0)
                chmod((payload / real.relative_path()).c_str(), info.st_mode & 07777);
        }
        struct stat rootInfo
        {
        };
        stat("/", &rootInfo);
        chmod(payload.c_str(), rootInfo.st_mode & 07777);
        std::ofstream(payload / (directory / "installed" / "VERSION").relative_path()) << "2.0\n";
        std::ofstream(package / "Info") << "Product 2.0\n";

        fs::create_directories(directory / "image");
        EXPECT_TRUE(Run("/bin/tar", {"-cf", (directory / "image" / "Product.pkg").string(), "-C", package.string(),
                                     "Info", "payload"}));
        std::string error;
        EXPECT_TRUE(Velmora::Test::SealPackage((directory / "image" / "Product.pkg").string(), product, "2.0",
                                               VELMORA_DEV_SIGNING_KEY, error))
            << error;
        const fs::path image = directory / "Product_2.0.dmg";
        EXPECT_TRUE(Run("/usr/bin/xorriso", {"-as", "mkisofs", "-quiet", "-r", "-J", "-V", "PRODUCT", "-o",
                                             image.string(), (directory / "image").string()}));
        return ReadFile(image);
    }

    bool volumesExisted = true;
};

TEST_F(UpdaterSilentInstallTest, DiskImagePackageIsInstalledThroughTheHelperAndTheProductRelaunched)
{
    const std::string image = MakeDiskImage();
    ASSERT_FALSE(image.empty());
    Publish("prod", "Product_2.0.dmg", image);
    StartServer();

    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product(), "x"});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(ReadFile(directory / "installed" / "VERSION"), "2.0\n");
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product()), "\"x\""};
    EXPECT_EQ(RelaunchedWith(), expected);
    EXPECT_FALSE(fs::exists(working / "Product_2.0.dmg"));
    EXPECT_FALSE(fs::exists("/Volumes/updatemanager"));
}

TEST_F(UpdaterSilentInstallTest, DiskImageWhosePackageIsSealedForAnotherProductIsRefused)
{
    // The maker's own package for another product, offered as this product's release.
    const std::string image = MakeDiskImage("other-product");
    ASSERT_FALSE(image.empty());
    Publish("prod", "Product_2.0.dmg", image);
    StartServer();

    ChildProcess updater;
    auto environment = Environment();
    environment["VELMORA_LOG"] = "install:info";
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                              environment));
    const std::string refused = "is sealed for product \"other-product\", not for the product being updated, \"prod\"";
    // A failed install waits for the user's decision: the refusal is all that is waited for.
    EXPECT_TRUE(WaitUntil([&] { return updater.Output().find(refused) != std::string::npos || !updater.Running(); },
                          runTimeoutSeconds));
    EXPECT_NE(updater.Output().find(refused), std::string::npos) << updater.Output();
    EXPECT_EQ(updater.Output().find("Open silent installer"), std::string::npos) << updater.Output();
    updater.Kill();
    EXPECT_FALSE(fs::exists(directory / "installed" / "VERSION"));
    EXPECT_FALSE(Relaunched());
}

} // namespace
