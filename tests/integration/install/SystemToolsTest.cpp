/*
 * Checks how the updater locates its helper programs, how it runs them, and what the bundled
 * hdiutil, umount and installer programs do to real files. The first two tests settle the path
 * lookup and the status convention of RunProgram. The tests on StandInTools then build an image or
 * package in a temporary directory, run a tool on it, and compare both the returned status and the
 * files left behind. Statuses are raw wait statuses, so an exit code shows up multiplied by 256.
 */
#include "InstallFixtures.h"
#include "SystemTools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace InstallTest;
using Velmora::Platform::GetSystemToolDirectory;
using Velmora::Platform::GetSystemToolPath;
using Velmora::Platform::SystemTool;
using Velmora::UpdateManager::RunProgram;

namespace
{

TEST(SystemTools, OverrideAndBundleDefault)
{
    {
        // The inner block ends this override before the next one is set, so the two settings of
        // the variable never overlap.
        ScopedEnvironment tools("VELMORA_TOOL_DIR", "/private/tools");
        EXPECT_EQ("/private/tools", GetSystemToolDirectory());
        EXPECT_EQ("/private/tools/hdiutil", GetSystemToolPath(SystemTool::DiskImage));
        EXPECT_EQ("/private/tools/umount", GetSystemToolPath(SystemTool::Unmount));
        EXPECT_EQ("/private/tools/open", GetSystemToolPath(SystemTool::Open));
        EXPECT_EQ("/private/tools/installer", GetSystemToolPath(SystemTool::PackageInstaller));
    }
    ScopedEnvironment empty("VELMORA_TOOL_DIR", "");
    // <bundle>/Contents/MacOS/<test> -> <bundle>/Contents/Tools
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    // The first parent_path() strips the test's own name, the second strips MacOS, which leaves
    // Contents to put Tools under. Reading /proc/self/exe ties this check to Linux.
    EXPECT_EQ((executable.parent_path().parent_path() / "Tools").string(), GetSystemToolDirectory());
}

TEST(SystemTools, ProgramsRunAndReportWaitStatus)
{
    EXPECT_EQ(0, RunProgram("/bin/sh", {"-c", "exit 0"}));
    // Linux keeps the exit code in the second byte of a wait status: exit 1 gives 1 * 256 = 256
    // and exit 3 gives 768. Code that compared the result with a plain 1 or 3 would not match.
    EXPECT_EQ(256, RunProgram("/bin/sh", {"-c", "exit 1"}));
    EXPECT_EQ(3 * 256, RunProgram("/bin/sh", {"-c", "exit 3"}));
    // Only a non-zero status is demanded here; the exact code is left open.
    EXPECT_NE(0, RunProgram("/no/such/program", {}));
    EXPECT_EQ(127 * 256, RunProgram("", {}));
}

class StandInTools : public testing::Test
{
protected:
    // Goes straight to the bundle's folder instead of through GetSystemToolPath, so a failure in
    // these tests points at the tool and not at the lookup.
    static std::string Tool(const char* name) { return kBundleTools + "/" + name; }
    TemporaryDirectory m_dir;
};

TEST_F(StandInTools, AttachShowsTheImageReadOnlyAndDetachRemovesIt)
{
    WriteFile(m_dir / "content/Product.pkg", "package");
    WriteFile(m_dir / "content/Sub/Inner.txt", "inner");
    MakeImage(m_dir / "Product.iso", m_dir.FsPath() / "content");
    const std::string mountPoint = m_dir / "Volumes/updatemanager";

    // Fatal on failure, because the checks below read files that exist only once the image is
    // attached.
    ASSERT_EQ(0, RunProgram(Tool("hdiutil"), {"attach", m_dir / "Product.iso", "-mountpoint", mountPoint}));
    EXPECT_EQ("package", ReadFile(mountPoint + "/Product.pkg"));
    EXPECT_EQ("inner", ReadFile(mountPoint + "/Sub/Inner.txt"));
    // The mask picks the owner's and others' write bits, and both must be clear; the group's bit
    // is not looked at.
    EXPECT_EQ(fs::no_perms,
              fs::status(mountPoint + "/Product.pkg").permissions() & (fs::owner_write | fs::others_write));
    // The mount point is taken now.
    EXPECT_EQ(256, RunProgram(Tool("hdiutil"), {"attach", m_dir / "Product.iso", "-mountpoint", mountPoint}));

    EXPECT_EQ(0, RunProgram(Tool("umount"), {"-f", mountPoint}));
    EXPECT_FALSE(fs::exists(mountPoint));
    // Detaching takes away the mount point itself but must stop there: its parent folder stays.
    EXPECT_TRUE(fs::exists(m_dir / "Volumes"));
}

TEST_F(StandInTools, DetachTouchesOnlyTreesItMade)
{
    WriteFile(m_dir / "folder/keep.txt", "keep");
    // The two tools refuse a folder they did not attach with different codes: umount exits with
    // 32, hdiutil detach with 1. A path that does not exist gets the same 32 from umount.
    EXPECT_EQ(32 * 256, RunProgram(Tool("umount"), {"-f", m_dir / "folder"}));
    EXPECT_EQ(256, RunProgram(Tool("hdiutil"), {"detach", m_dir / "folder"}));
    EXPECT_EQ(32 * 256, RunProgram(Tool("umount"), {"-f", m_dir / "missing"}));
    EXPECT_EQ("keep", ReadFile(m_dir / "folder/keep.txt"));
}

TEST_F(StandInTools, AttachFailsCleanlyOnWhatIsNoImage)
{
    WriteFile(m_dir / "junk.dmg", "this is no disk image");
    EXPECT_EQ(256, RunProgram(Tool("hdiutil"), {"attach", m_dir / "junk.dmg", "-mountpoint", m_dir / "vol"}));
    EXPECT_EQ(256, RunProgram(Tool("hdiutil"), {"attach", m_dir / "missing.dmg", "-mountpoint", m_dir / "vol"}));
    EXPECT_FALSE(fs::exists(m_dir / "vol"));
    // Exit code 2 is kept for an incomplete command line, apart from the 1 that a failed attach
    // gives.
    EXPECT_EQ(2 * 256, RunProgram(Tool("hdiutil"), {"attach"}));
}

TEST_F(StandInTools, AttachUsesAnEmptyFolderOfTheCallersOwnAndNothingElse)
{
    WriteFile(m_dir / "content/Product.pkg", "package");
    MakeImage(m_dir / "Product.iso", m_dir.FsPath() / "content");
    const std::string image = m_dir / "Product.iso";

    // The empty folder the attaching process made beforehand.
    fs::create_directory(m_dir.FsPath() / "made");
    ASSERT_EQ(0, RunProgram(Tool("hdiutil"), {"attach", image, "-mountpoint", m_dir / "made"}));
    EXPECT_EQ("package", ReadFile(m_dir / "made/Product.pkg"));
    EXPECT_EQ(0, RunProgram(Tool("umount"), {"-f", m_dir / "made"}));

    // A folder with something in it, a link to an empty folder, a dangling link, a file.
    WriteFile(m_dir / "full/keep.txt", "keep");
    fs::create_directory(m_dir.FsPath() / "empty");
    fs::create_directory_symlink(m_dir / "empty", m_dir / "link");
    fs::create_symlink(m_dir / "nothing", m_dir / "dangling");
    WriteFile(m_dir / "file", "file");
    // And, where the test can make one, another user's empty folder.
    fs::create_directory(m_dir.FsPath() / "theirs");
    const bool root = ::geteuid() == 0;
    // Only root may give a folder away. For other users the folder stays their own, so the loop
    // below leaves that case out.
    if (root)
    {
        ASSERT_EQ(0, ::chown((m_dir / "theirs").c_str(), 65534, 65534));
    }
    for (const char* taken : {"full", "link", "dangling", "file", "theirs"})
    {
        if (!root && std::string(taken) == "theirs")
            continue;
        SCOPED_TRACE(taken);
        // The image is the one that attached without trouble above, so a refusal here can only
        // come from the state of the mount point.
        EXPECT_EQ(256, RunProgram(Tool("hdiutil"), {"attach", image, "-mountpoint", m_dir / taken}));
    }
    EXPECT_EQ("keep", ReadFile(m_dir / "full/keep.txt"));
    // Looks at the link's target: an attach that followed the link would have put the image's
    // content here. The same goes for the target of the dangling link, which must not have been
    // created.
    EXPECT_TRUE(fs::is_empty(m_dir / "empty"));
    EXPECT_FALSE(fs::exists(m_dir / "nothing"));
    EXPECT_EQ("file", ReadFile(m_dir / "file"));
    EXPECT_TRUE(fs::is_empty(m_dir / "theirs"));

    // A given folder the image cannot be attached in is left empty, not removed.
    WriteFile(m_dir / "junk.dmg", "this is no disk image");
    EXPECT_EQ(256, RunProgram(Tool("hdiutil"), {"attach", m_dir / "junk.dmg", "-mountpoint", m_dir / "empty"}));
    // Cleaning up after a failure depends on who made the folder: one that attach was given has to
    // survive, whereas in AttachFailsCleanlyOnWhatIsNoImage the mount point did not exist before
    // and must not exist afterwards.
    EXPECT_TRUE(fs::is_directory(m_dir / "empty"));
    EXPECT_TRUE(fs::is_empty(m_dir / "empty"));
}

TEST_F(StandInTools, InstallerInstallsPayloadIntoTargetAndRunsPostinstall)
{
    // The script proves what postinstall is passed: it writes its first argument, the package
    // path, into a file below its second argument, the target folder.
    MakePackage(m_dir / "Product.pkg", m_dir, {{"Applications/Product/version.txt", "2.0"}},
                "echo \"$1\" > \"$2/postinstall.ran\"\n");
    fs::create_directory(m_dir.FsPath() / "root");
    ASSERT_EQ(0,
              RunProgram(Tool("installer"), {"-verboseR", "-target", m_dir / "root", "-pkg", m_dir / "Product.pkg"}));
    EXPECT_EQ("2.0", ReadFile(m_dir / "root/Applications/Product/version.txt"));
    // The newline comes from echo in the script.
    EXPECT_EQ(m_dir / "Product.pkg" + "\n", ReadFile(m_dir / "root/postinstall.ran"));
}

TEST_F(StandInTools, InstallerLeavesExistingFoldersAlone)
{
    // A payload that passes through a shared folder (as tmp/ does under "/") must not
    // change that folder's mode with the package's own.
    MakePackage(m_dir / "Product.pkg", m_dir, {{"shared/Product/version.txt", "2.0"}});
    const fs::path shared = m_dir.FsPath() / "root" / "shared";
    fs::create_directories(shared);
    // Set explicitly after creation, since the umask trims the mode of a new folder but not one
    // set this way. The result is mode 1777, as /tmp usually has.
    fs::permissions(shared, fs::all_all | fs::sticky_bit);
    ASSERT_EQ(0,
              RunProgram(Tool("installer"), {"-verboseR", "-target", m_dir / "root", "-pkg", m_dir / "Product.pkg"}));
    EXPECT_EQ("2.0", ReadFile(m_dir / "root/shared/Product/version.txt"));
    // The sticky bit is compared along with the nine permission bits, so losing it alone fails the
    // test.
    EXPECT_EQ(fs::all_all | fs::sticky_bit, fs::status(shared).permissions() & fs::perms_mask);
}

TEST_F(StandInTools, InstallerRefusesWhatIsNoPackage)
{
    fs::create_directory(m_dir.FsPath() / "root");
    WriteFile(m_dir / "junk.pkg", "not a package");
    // A tar without payload folder is not a package either.
    WriteFile(m_dir / "other/file.txt", "x");
    ASSERT_EQ(0, RunProgram("/bin/tar", {"-cf", m_dir / "nopayload.pkg", "-C", m_dir / "other", "file.txt"}));
    // A well-formed package whose script fails, so that a refusal can be told apart from a failure
    // during the install.
    MakePackage(m_dir / "failing.pkg", m_dir, {{"installed.txt", "x"}}, "exit 3\n");

    EXPECT_EQ(256, RunProgram(Tool("installer"), {"-verboseR", "-target", m_dir / "root", "-pkg", m_dir / "junk.pkg"}));
    EXPECT_EQ(256, RunProgram(Tool("installer"), {"-target", m_dir / "root", "-pkg", m_dir / "nopayload.pkg"}));
    EXPECT_EQ(256, RunProgram(Tool("installer"), {"-target", m_dir / "root", "-pkg", m_dir / "missing.pkg"}));
    // The target folder must exist already; the installer does not create it.
    EXPECT_EQ(256, RunProgram(Tool("installer"), {"-target", m_dir / "missing", "-pkg", m_dir / "failing.pkg"}));
    // Has to come before the next run: that package is well formed, and nothing is claimed about
    // what its payload leaves in the target when the script fails.
    EXPECT_TRUE(fs::is_empty(m_dir.FsPath() / "root"));
    // The script's own code 3 is not passed on; the installer reports its general failure code 1.
    EXPECT_EQ(256, RunProgram(Tool("installer"), {"-target", m_dir / "root", "-pkg", m_dir / "failing.pkg"}));
    EXPECT_EQ(2 * 256, RunProgram(Tool("installer"), {"-pkg"}));
}

} // namespace
