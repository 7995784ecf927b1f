#include "HelperRegistration.h"
#include "InstallFixtures.h"
#include "install/InstallThread.h"
#include "records/Installer.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

using namespace InstallTest;
using namespace Velmora::UpdateManager;

namespace
{

// Values of Installer::silent.
constexpr bool kSilent = true;
constexpr bool kInteractive = false;

// Installs through the fixed mount-point base under /Volumes, with the test's own tools.
class InstallThreadImageTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_hadVolumes = fs::exists("/Volumes");
        m_mountPoint = NextFreeMountPoint(InstallThread::kMountPointBase);
    }

    void TearDown() override
    {
        InstallThread::Kill();
        EXPECT_FALSE(fs::exists(m_mountPoint)) << "the volume was left attached";
        boost::system::error_code ignored;
        if (!m_hadVolumes && fs::is_empty("/Volumes", ignored))
            fs::remove("/Volumes", ignored);
    }

    // The name the install's MakeMountPoint will make: the first of base, base-1, ... where
    // nothing stands (nothing is made here).
    static std::string NextFreeMountPoint(const std::string& base)
    {
        for (unsigned long counter = 0;; ++counter)
        {
            const std::string candidate = counter == 0 ? base : base + "-" + std::to_string(counter);
            boost::system::error_code error;
            if (fs::symlink_status(candidate, error).type() == fs::file_not_found)
                return candidate;
        }
    }

    static Installer MakeRecord(const std::string& installerPath, bool silent)
    {
        Installer record;
        record.productKey = ProductKey(kTestProduct, "soft");
        record.installerPath = installerPath;
        record.silent = silent;
        record.status = ProductStatus::InstallInProgress;
        return record;
    }

    // An image whose top level holds the given files.
    std::string MakeImageWith(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files)
    {
        const fs::path content = m_dir.FsPath() / fs::unique_path("content-%%%%%%");
        fs::create_directories(content);
        for (const auto& [file, text] : files)
            WriteFile((content / file).string(), text);
        MakeImage(m_dir / name, content);
        return m_dir / name;
    }

    TemporaryDirectory m_dir;
    ToolFolder m_tools;
    ScopedEnvironment m_toolDir{"VELMORA_TOOL_DIR", m_tools.Path()};
    std::string m_mountPoint;
    bool m_hadVolumes = false;
};

TEST_F(InstallThreadImageTest, PackageOnTheImageIsOpenedForTheUser)
{
    const std::string opened = m_tools.RecordingOpen();
    const std::string image = MakeImageWith("Product.dmg", {{"Read Me.pdf", "notes"}, {"Product.pkg", "package"}});

    Installer record = MakeRecord(image, kInteractive);
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_EQ("-W\n" + m_mountPoint + "/Product.pkg\n", ReadFile(opened));
    EXPECT_TRUE(log.Contains("Open installer " + m_mountPoint + "/Product.pkg"));
}

// A maker-sealed package names the product it installs: one for another product is neither
// opened for the user nor handed to the helper, and the record says why.
TEST_F(InstallThreadImageTest, PackageSealedForAnotherProductIsRefused)
{
    const std::string opened = m_tools.RecordingOpen();
    MakePackage(m_dir / "Other.pkg", m_dir, {{"other.txt", "other"}}, std::string(), "other-product");
    const std::string image = MakeImageWith("Product.dmg", {{"Product.pkg", ReadFile(m_dir / "Other.pkg")}});

    Installer record = MakeRecord(image, kInteractive);
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::Error, record.status.load());
    EXPECT_FALSE(fs::exists(opened));
    EXPECT_EQ(record.failureReason, "The package " + m_mountPoint +
                                        "/Product.pkg is sealed for product \"other-product\", not for the product "
                                        "being updated, \"" +
                                        kTestProduct + "\": it is not installed");
    EXPECT_FALSE(log.Contains("Open installer "));
}

TEST_F(InstallThreadImageTest, UnsealedPackageIsStillOpenedForTheUser)
{
    // Only a seal can name another product; whether an unsealed one may be installed silently
    // is the helper's decision, and the user's own otherwise.
    const std::string opened = m_tools.RecordingOpen();
    const std::string image = MakeImageWith("Product.dmg", {{"Product.pkg", "package"}});

    Installer record = MakeRecord(image, kInteractive);
    InstallAndWait(record);

    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_EQ("-W\n" + m_mountPoint + "/Product.pkg\n", ReadFile(opened));
}

TEST_F(InstallThreadImageTest, ImageWithoutPackageIsAnErrorAndIsDetached)
{
    const std::string opened = m_tools.RecordingOpen();
    const std::string image = MakeImageWith("Product.dmg", {{"Read Me.pdf", "notes"}, {"Sub/Inner.pkg", "deep"}});

    Installer record = MakeRecord(image, kInteractive);
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::Error, record.status.load());
    EXPECT_FALSE(fs::exists(opened));
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    EXPECT_TRUE(log.Contains("unmounted succesfully"));
}

TEST_F(InstallThreadImageTest, ImageThatDoesNotMountIsOpenedDirectly)
{
    const std::string opened = m_tools.RecordingOpen();
    WriteFile(m_dir / "Product.dmg", "no disk image in here");

    Installer record = MakeRecord(m_dir / "Product.dmg", kInteractive);
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_EQ("-W\n" + m_dir / "Product.dmg" + "\n", ReadFile(opened));
    EXPECT_TRUE(log.Contains("\"" + m_mountPoint +
                             "\" has not been mounted. Opening the dmg so that the user can install anyway."));
}

TEST_F(InstallThreadImageTest, CapitalExtensionIsNotMounted)
{
    const std::string opened = m_tools.RecordingOpen();
    const std::string image = MakeImageWith("Product.DMG", {{"Product.pkg", "package"}});

    Installer record = MakeRecord(image, kInteractive);
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_EQ("-W\n" + image + "\n", ReadFile(opened));
    EXPECT_FALSE(log.Contains("Mounting installer."));
}

TEST_F(InstallThreadImageTest, VolumeOfAKilledRunIsDetachedAndALiveOneKept)
{
    const std::string base = InstallThread::kMountPointBase;
    if (m_mountPoint != base)
        GTEST_SKIP() << base << " is taken by something outside this test";
    const std::string opened = m_tools.RecordingOpen();
    const std::string old = MakeImageWith("Old.dmg", {{"Old.pkg", "old"}});
    const std::string image = MakeImageWith("Product.dmg", {{"Product.pkg", "package"}});
    ASSERT_EQ(0, AttachFromEndedProcess(m_tools / "hdiutil", old, base));
    // Attached by this process, which is alive: another install of it may be using it.
    ASSERT_EQ(0, RunProgram(m_tools / "hdiutil", {"attach", old, "-mountpoint", base + "-1"}));

    Installer record = MakeRecord(image, kInteractive);
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_TRUE(log.Contains("Detaching \"" + base + "\", left attached by process "));
    EXPECT_FALSE(log.Contains("Detaching \"" + base + "-1\""));
    // The base was free again for this install.
    EXPECT_EQ("-W\n" + base + "/Product.pkg\n", ReadFile(opened));
    EXPECT_EQ("old", ReadFile(base + "-1/Old.pkg"));
    EXPECT_EQ(0, RunProgram(m_tools / "umount", {"-f", base + "-1"}));
}

// --- /Volumes/updatemanager held by another user ---------------------------------------------

// What another user leaves at the mount-point base before the victim's install.
struct HeldBase
{
    const char* label;
    std::function<void(const std::string& base, const fs::path& dir)> make;
};

// The victim (uid 65534) installs an image through the install thread, in a forked child, while
// another user's entry holds "/Volumes/updatemanager": the image is attached at
// "/Volumes/updatemanager-1", its package opened, the volume detached, the entry left alone.
TEST_F(InstallThreadImageTest, VictimInstallsWhileAnotherUserHoldsTheBaseName)
{
    const std::string base = InstallThread::kMountPointBase;
    struct stat volumes
    {
    };
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to other users needs root";
    if (::lstat("/Volumes", &volumes) != 0 || (volumes.st_mode & 07777) != 01777 || volumes.st_uid != 0)
        GTEST_SKIP() << "/Volumes is not made as scripts/install-deps makes it (root's, 1777)";
    if (m_mountPoint != base)
        GTEST_SKIP() << base << " is taken by something outside this test";
    for (int counter = 1; counter <= 2; ++counter)
    {
        if (fs::symlink_status(base + "-" + std::to_string(counter)).type() != fs::file_not_found)
            GTEST_SKIP() << base << "-" << counter << " is taken by something outside this test";
    }
    // No other thread may hold a lock when the child is forked.
    InstallThread::Kill();

    constexpr uid_t attacker = 65533;
    constexpr uid_t victim = 65534;
    // The victim reaches the image and its own open tool, which records what it was given.
    fs::permissions(m_dir.FsPath(), fs::owner_all | fs::group_exe | fs::others_exe);
    fs::permissions(m_tools.Path(), fs::owner_all | fs::group_exe | fs::others_exe);
    const fs::path victimDir = m_dir.FsPath() / "victim";
    fs::create_directory(victimDir);
    ASSERT_EQ(0, ::chown(victimDir.c_str(), victim, victim));
    const std::string opened = (victimDir / "open.args").string();
    m_tools.Replace("open", "printf '%s\\n' \"$@\" > '" + opened + "'\n");
    fs::permissions(m_tools / "open",
                    fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    const std::string image = MakeImageWith("Product.dmg", {{"Product.pkg", "package"}});
    fs::permissions(image, fs::owner_read | fs::owner_write | fs::group_read | fs::others_read);

    const std::vector<HeldBase> cases = {
        {"a file", [](const std::string& at, const fs::path&) { WriteFile(at, "taken"); }},
        {"a dangling link",
         [](const std::string& at, const fs::path& dir) { fs::create_symlink(dir / "nothing", at); }},
        {"a link to itself", [](const std::string& at, const fs::path&) { fs::create_symlink(at, at); }},
    };
    for (const HeldBase& c : cases)
    {
        SCOPED_TRACE(c.label);
        fs::remove(opened);
        c.make(base, m_dir.FsPath());
        ASSERT_EQ(0, ::lchown(base.c_str(), attacker, attacker));

        const pid_t child = ::fork();
        if (child == 0)
        {
            if (::setgroups(0, nullptr) != 0 || ::setgid(victim) != 0 || ::setuid(victim) != 0)
                ::_exit(100);
            try
            {
                Installer record = MakeRecord(image, kInteractive);
                InstallThread& thread = InstallThread::Instance();
                if (!thread.PushInstaller(&record))
                    ::_exit(2);
                if (!WaitFor([&] { return thread.PopFinishedInstaller() != nullptr; }))
                    ::_exit(3);
                ::_exit(record.status.load() == ProductStatus::InstallComplete ? 0 : 4);
            }
            catch (...)
            {
                ::_exit(99);
            }
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ("-W\n" + base + "-1/Product.pkg\n", ReadFile(opened));
        EXPECT_EQ(fs::file_not_found, fs::symlink_status(base + "-1").type()) << "the volume was left attached";
        struct stat held
        {
        };
        ASSERT_EQ(0, ::lstat(base.c_str(), &held));
        EXPECT_EQ(attacker, held.st_uid);
        EXPECT_FALSE(fs::exists(m_dir.FsPath() / "nothing"));
        fs::remove(base);
    }
}

// The silent path as the updater runs it: the helper beside the executable is registered in
// private folders and runs the bundle's package installer as root.
class SilentInstallTest : public InstallThreadImageTest
{
protected:
    void SetUp() override
    {
#ifndef VELMORA_TEST_BUNDLE
        GTEST_SKIP() << "the helper is not built";
#endif
        if (::geteuid() != 0)
            GTEST_SKIP() << "registering the helper needs root";
        InstallThreadImageTest::SetUp();
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        InstallThreadImageTest::TearDown();
        EXPECT_TRUE(Velmora::Platform::StopInstalledHelper("com.Velmora.InstallHelper"));
    }

    TemporaryDirectory m_services;
    TemporaryDirectory m_helperTools;
    ScopedEnvironment m_serviceDir{"VELMORA_SERVICE_DIR", m_services.Path()};
    ScopedEnvironment m_helperDir{"VELMORA_HELPER_TOOLS_DIR", m_helperTools.Path()};
    // The bundle's own tools, found from the executable as the updater finds them.
    ScopedEnvironment m_bundleTools{"VELMORA_TOOL_DIR", ""};
};

TEST_F(SilentInstallTest, PackageIsInstalledByTheHelper)
{
    // With target "/", payload paths are absolute paths without their leading slash.
    const fs::path installed = m_dir.FsPath() / "installed";
    MakePackage(m_dir / "Product.pkg", m_dir, {{(installed / "version.txt").relative_path().string(), "2.0"}},
                "touch \"$2" + (installed / "postinstall.ran").string() + "\"\n");
    const std::string image = MakeImageWith("Product.dmg", {{"Product.pkg", ReadFile(m_dir / "Product.pkg")}});

    Installer record = MakeRecord(image, kSilent);
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_EQ("2.0", ReadFile((installed / "version.txt").string()));
    EXPECT_TRUE(fs::exists(installed / "postinstall.ran"));
    EXPECT_TRUE(log.Contains("Open silent installer " + m_mountPoint + "/Product.pkg"));
}

TEST_F(SilentInstallTest, PackageSealedForAnotherProductIsNeverHandedToTheHelper)
{
    // Signed by the maker and installable, but for product B while A is updated.
    const fs::path installed = m_dir.FsPath() / "installed";
    MakePackage(m_dir / "B.pkg", m_dir, {{(installed / "version.txt").relative_path().string(), "B 2.0"}},
                std::string(), "product-b");
    const std::string image = MakeImageWith("A.dmg", {{"B.pkg", ReadFile(m_dir / "B.pkg")}});

    Installer record = MakeRecord(image, kSilent);
    record.productKey = ProductKey("product-a", "soft");
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::Error, record.status.load());
    EXPECT_FALSE(fs::exists(installed / "version.txt"));
    EXPECT_NE(record.failureReason.find("is sealed for product \"product-b\", not for the product being updated, "
                                        "\"product-a\""),
              std::string::npos)
        << record.failureReason;
    EXPECT_FALSE(log.Contains("Open silent installer "));
}

TEST_F(SilentInstallTest, FailingPackageIsAnError)
{
    MakePackage(m_dir / "Product.pkg", m_dir, {{(m_dir.FsPath() / "x.txt").relative_path().string(), "x"}}, "exit 1\n");
    const std::string image = MakeImageWith("Product.dmg", {{"Product.pkg", ReadFile(m_dir / "Product.pkg")}});

    Installer record = MakeRecord(image, kSilent);
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::Error, record.status.load());
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    EXPECT_EQ(0u, record.failureReason.rfind("the helper's install failed: the installer exited with status ", 0))
        << record.failureReason;
}

// The user learns why the helper would not install, not only that the install failed.
TEST_F(SilentInstallTest, TheHelpersRefusalIsTheRecordsReason)
{
    std::string error;
    ASSERT_TRUE(Velmora::Test::MakePackage(
        m_dir / "Unsealed.pkg", {{{(m_dir.FsPath() / "x.txt").relative_path().string(), "x"}}, std::string()}, error))
        << error;
    const std::string image = MakeImageWith("Product.dmg", {{"Product.pkg", ReadFile(m_dir / "Unsealed.pkg")}});

    Installer record = MakeRecord(image, kSilent);
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::Error, record.status.load());
    EXPECT_EQ("the helper refused the package: the package carries no seal", record.failureReason);
    EXPECT_FALSE(fs::exists(m_dir.FsPath() / "x.txt"));
    EXPECT_TRUE(log.Contains("Error during install of " + image));
}

} // namespace

namespace
{

TEST_F(SilentInstallTest, ImageAndZipComponentsAreInstalledInTurn)
{
    const fs::path installed = m_dir.FsPath() / "installed";
    MakePackage(m_dir / "Core.pkg", m_dir, {{(installed / "core.txt").relative_path().string(), "core"}});
    const std::string image = MakeImageWith("Core.dmg", {{"Core.pkg", ReadFile(m_dir / "Core.pkg")}});
    WriteZip(m_dir / "Extras.zip", {{"extras.txt", "extras"}});

    auto component = [](const std::string& path, ProductStatus status) {
        InstallerComponent c;
        c.downloadUrl = "http://127.0.0.1/" + fs::path(path).filename().string();
        c.filePath = path;
        c.status = status;
        return c;
    };
    Installer record = MakeRecord(m_dir / "Whole.dmg", kSilent);
    record.destinationDirectory = installed.string();
    record.components.push_back(component(m_dir / "Current.zip", ProductStatus::UpToDate));
    record.components.push_back(component(image, ProductStatus::InstallerAvailable));
    record.components.push_back(component(m_dir / "Extras.zip", ProductStatus::InstallerAvailable));

    InstallAndWait(record);
    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_EQ(ProductStatus::InstallComplete, record.components[1].status.load());
    EXPECT_EQ(ProductStatus::InstallComplete, record.components[2].status.load());
    EXPECT_EQ("core", ReadFile((installed / "core.txt").string()));
    EXPECT_EQ("extras", ReadFile((installed / "extras.txt").string()));
}

} // namespace
