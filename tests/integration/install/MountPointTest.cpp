// Mount points of the disk-image tool: its marker, volumes left by runs that were killed, and
// several users attaching under one shared folder.
#include "InstallFixtures.h"
#include "ThrowawayAccount.h"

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

const char* const kMarker = ".velmora-attached";

// An ISO 9660 image with Rock Ridge only: 7-Zip then reads the tree that keeps symbolic links.
void MakeRockRidgeImage(const std::string& imagePath, const fs::path& folder)
{
    ASSERT_EQ(0, RunProgram("/usr/bin/xorriso", {"-as", "mkisofs", "-quiet", "-r", "-o", imagePath, folder.string()}));
}

std::string StatusLine(const std::string& mountPoint)
{
    return "/dev/velmora-image\tApple_HFS\t" + mountPoint;
}

class MountPointTest : public testing::Test
{
protected:
    // An image whose top level holds Product.pkg.
    std::string MakeProductImage(const std::string& name)
    {
        const fs::path content = m_dir.FsPath() / fs::unique_path("content-%%%%%%");
        WriteFile((content / "Product.pkg").string(), "package");
        MakeImage(m_dir / name, content);
        return m_dir / name;
    }

    // For runs as other users: Product.dmg readable by all, the test's folders passable, and a
    // shared folder made as install-deps makes /Volumes (root's, 1777). Returns that folder.
    fs::path ShareWithOtherUsers(std::string& image)
    {
        image = MakeProductImage("Product.dmg");
        fs::permissions(m_dir.FsPath(), fs::owner_all | fs::group_exe | fs::others_exe);
        fs::permissions(m_tools.Path(), fs::owner_all | fs::group_exe | fs::others_exe);
        fs::permissions(image, fs::owner_read | fs::owner_write | fs::group_read | fs::others_read);
        const fs::path volumes = m_dir.FsPath() / "Volumes";
        fs::create_directory(volumes);
        fs::permissions(volumes, fs::all_all | fs::sticky_bit);
        return volumes;
    }

    TemporaryDirectory m_dir;
    ToolFolder m_tools;
    ScopedEnvironment m_toolDir{"VELMORA_TOOL_DIR", m_tools.Path()};
};

// --- the marker ------------------------------------------------------------------------------

struct MarkerEntryCase
{
    const char* label;
    // Makes the entry named like the marker in the image's folder; outside is a folder
    // beside the image that the tool must never write into.
    std::function<void(const fs::path& folder, const fs::path& outside)> make;
};

void PrintTo(const MarkerEntryCase& c, std::ostream* out)
{
    *out << c.label;
}

class MarkerEntryTest : public MountPointTest, public testing::WithParamInterface<MarkerEntryCase>
{
};

TEST_P(MarkerEntryTest, ImageIsRefusedAndLeavesNothingBehind)
{
    const fs::path content = m_dir.FsPath() / "content";
    const fs::path outside = m_dir.FsPath() / "outside";
    fs::create_directories(outside);
    WriteFile((content / "Product.pkg").string(), "package");
    GetParam().make(content, outside);
    MakeRockRidgeImage(m_dir / "Product.dmg", content);
    const std::string mountPoint = m_dir / "Volumes/updatemanager";

    LogCapture log;
    EXPECT_FALSE(MountDiskImage(m_dir / "Product.dmg", mountPoint));
    log.Stop();

    EXPECT_FALSE(fs::exists(mountPoint) || fs::is_symlink(mountPoint)) << "a half-made mount point stayed";
    EXPECT_TRUE(fs::is_empty(outside)) << "the tool wrote through the image's entry";
    EXPECT_TRUE(log.Contains("hdiutil: hdiutil: attach failed - the image holds an entry named .velmora-attached"));
    EXPECT_TRUE(log.Contains("Failed to mount \"" + mountPoint + "\" (returned 256)"));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, MarkerEntryTest,
    testing::Values(MarkerEntryCase{"absoluteLinkToNothing",
                                    [](const fs::path& folder, const fs::path& outside) {
                                        fs::create_symlink(outside / "written", folder / kMarker);
                                    }},
                    MarkerEntryCase{"linkToAFileOfTheImage",
                                    [](const fs::path& folder, const fs::path&) {
                                        fs::create_symlink("Product.pkg", folder / kMarker);
                                    }},
                    MarkerEntryCase{"file", [](const fs::path& folder,
                                               const fs::path&) { WriteFile((folder / kMarker).string(), "x"); }},
                    MarkerEntryCase{"folder",
                                    [](const fs::path& folder, const fs::path&) {
                                        fs::create_directories(folder / kMarker / "sub");
                                    }}),
    [](const testing::TestParamInfo<MarkerEntryCase>& info) { return std::string(info.param.label); });

TEST_F(MountPointTest, MarkerRecordsTheAttachingProcess)
{
    const std::string image = MakeProductImage("Product.dmg");
    const std::string mountPoint = m_dir / "Volumes/updatemanager";
    // Run directly, the tool's parent is this test program.
    ASSERT_EQ(0, RunProgram(m_tools / "hdiutil", {"attach", image, "-mountpoint", mountPoint}));

    std::string start;
    {
        std::ifstream stat("/proc/self/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        for (int number = 3; number <= 22; ++number)
            fields >> start;
    }
    EXPECT_EQ("pid=" + std::to_string(::getpid()) + "\nstart=" + start + "\n", ReadFile(mountPoint + "/" + kMarker));
    EXPECT_EQ(fs::no_perms, fs::status(mountPoint + "/" + kMarker).permissions() &
                                (fs::owner_write | fs::group_write | fs::others_write));
    EXPECT_EQ(0, RunProgram(m_tools / "umount", {"-f", mountPoint}));
}

TEST_F(MountPointTest, StatusLineGoesToTheLogOnly)
{
    const std::string image = MakeProductImage("Product.dmg");
    const std::string mountPoint = m_dir / "Volumes/updatemanager";
    {
        LogCapture log;
        ASSERT_TRUE(MountDiskImage(image, mountPoint));
        UnmountDiskImage(mountPoint);
        log.Stop();
        EXPECT_TRUE(log.Contains("| hdiutil: " + StatusLine(mountPoint) + "\n"));
    }
    // With the log off nothing of the tools reaches this program's own output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool mounted = MountDiskImage(image, mountPoint);
    UnmountDiskImage(mountPoint);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(mounted);
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
    EXPECT_FALSE(fs::exists(mountPoint));
}

// --- volumes left by a run that was killed ------------------------------------------------------

// One candidate beside the base: how it is made and whether it must be detached.
struct LeftoverCase
{
    const char* name;
    const char* label;
    bool detached;
};

TEST_F(MountPointTest, OnlyThisUsersVolumesOfEndedRunsAreDetached)
{
    const std::string image = MakeProductImage("Product.dmg");
    const fs::path volumes = m_dir.FsPath() / "Volumes";
    const std::string base = (volumes / "updatemanager").string();
    const std::string hdiutil = m_tools / "hdiutil";
    fs::create_directories(volumes);

    auto ended = [&](const std::string& path) { ASSERT_EQ(0, AttachFromEndedProcess(hdiutil, image, path)); };
    // A folder with a marker written by hand, as the tool writes it.
    auto marked = [&](const std::string& path, const std::string& marker) {
        WriteFile(path + "/Product.pkg", "package");
        WriteFile(path + "/" + kMarker, marker);
    };

    const std::vector<LeftoverCase> cases = {
        {"updatemanager", "ended run", true},
        {"updatemanager-1", "this live process", false},
        {"updatemanager-2", "folder without marker", false},
        {"updatemanager-3", "ended run, after a gap", true},
        {"updatemanager-4", "live id given to another process since", true},
        {"updatemanager-5", "marker naming no process", false},
        {"updatemanager-6", "link to an ended run's volume", false},
        {"updatemanager-7", "marker that is a link", false},
        {"updatemanager-1a", "ended run, not a candidate name", false},
        {"updatemanagerx", "ended run, not a candidate name", false},
        {"updatemanager-8", "another user's ended run", false},
    };
    ended(base);
    ASSERT_EQ(0, RunProgram(hdiutil, {"attach", image, "-mountpoint", base + "-1"}));
    fs::create_directory(base + "-2");
    WriteFile(base + "-2/keep.txt", "keep");
    ended(base + "-3");
    marked(base + "-4", "pid=" + std::to_string(::getpid()) + "\nstart=1\n");
    marked(base + "-5", "");
    ended(m_dir / "elsewhere");
    fs::create_directory_symlink(m_dir / "elsewhere", base + "-6");
    WriteFile(base + "-7/Product.pkg", "package");
    fs::create_symlink(m_dir / "elsewhere/" + kMarker, base + "-7/" + kMarker);
    ended(base + "-1a");
    ended(base + "x");
    const bool root = ::geteuid() == 0;
    if (root)
    {
        ended(base + "-8");
        ASSERT_EQ(0, RunProgram("/bin/chown", {"-R", "65534:65534", base + "-8"}));
    }

    LogCapture log;
    DetachStaleMountPoints(base);
    log.Stop();

    for (const LeftoverCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.label);
        if (!root && std::string(c.name) == "updatemanager-8")
            continue;
        const std::string path = (volumes / c.name).string();
        EXPECT_EQ(c.detached, !fs::exists(path));
        EXPECT_EQ(c.detached, log.Contains("Detaching \"" + path + "\", left attached by process "));
    }
    EXPECT_EQ("keep", ReadFile(base + "-2/keep.txt"));
    EXPECT_TRUE(fs::exists(m_dir / "elsewhere/Product.pkg"));

    // What stays attached is detached by hand, so that the folder can be removed.
    for (const std::string& attached : {base + "-1", m_dir / "elsewhere", base + "-1a", base + "x"})
        EXPECT_EQ(0, RunProgram(m_tools / "umount", {"-f", attached})) << attached;
}

TEST_F(MountPointTest, MissingFolderIsNothingToDo)
{
    LogCapture log;
    DetachStaleMountPoints(m_dir / "missing/updatemanager");
    log.Stop();
    EXPECT_FALSE(log.Contains("Detaching"));
}

// --- users sharing /Volumes ---------------------------------------------------------------------

// Runs body in a child process as the given unprivileged user and returns its exit status (99
// when an exception escaped the code under test). The child only calls the code under test and
// ends with _exit, never back into the test.
int RunAsUser(uid_t user, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
            ::_exit(100);
        // An exception must not carry the child back into the test program.
        try
        {
            ::_exit(body());
        }
        catch (...)
        {
            ::_exit(99);
        }
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(MountPointTest, UsersAttachSideBySideInASharedStickyFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to other users needs root";
    // No other thread may hold a lock when the children are forked.
    InstallThread::Kill();

    constexpr uid_t first = 65534;
    constexpr uid_t second = 65533;
    std::string image;
    const fs::path volumes = ShareWithOtherUsers(image);
    const std::string base = (volumes / "updatemanager").string();

    EXPECT_EQ(0, RunAsUser(first, [&] {
                  const std::string mountPoint = MakeMountPoint(base);
                  if (mountPoint != base)
                      return 2;
                  return MountDiskImage(image, mountPoint) ? 0 : 3;
              }));
    struct stat info
    {
    };
    ASSERT_EQ(0, ::lstat(base.c_str(), &info));
    EXPECT_EQ(first, info.st_uid);
    EXPECT_EQ("package", ReadFile(base + "/Product.pkg"));

    // The first user's attaching process has ended, yet the volume is not the second's to
    // detach, and the sticky bit keeps the second from removing it by other means.
    EXPECT_EQ(0, RunAsUser(second, [&] {
                  DetachStaleMountPoints(base);
                  UnmountDiskImage(base);
                  if (::access(base.c_str(), F_OK) != 0)
                      return 2;
                  const std::string mountPoint = MakeMountPoint(base);
                  if (mountPoint != base + "-1")
                      return 3;
                  return MountDiskImage(image, mountPoint) ? 0 : 4;
              }));
    EXPECT_EQ("package", ReadFile(base + "/Product.pkg"));
    ASSERT_EQ(0, ::lstat((base + "-1").c_str(), &info));
    EXPECT_EQ(second, info.st_uid);
    EXPECT_EQ("package", ReadFile(base + "-1/Product.pkg"));

    // Each user detaches their own.
    EXPECT_EQ(0, RunAsUser(second, [&] {
                  UnmountDiskImage(base + "-1");
                  return ::access((base + "-1").c_str(), F_OK) == 0 ? 2 : 0;
              }));
    EXPECT_EQ(0, RunAsUser(first, [&] {
                  DetachStaleMountPoints(base);
                  return ::access(base.c_str(), F_OK) == 0 ? 2 : 0;
              }));
}

// --- names in /Volumes held by another user ----------------------------------------------------

// What another user leaves at the base name before the victim's install.
struct HeldNameCase
{
    const char* label;
    // Makes the entry at base; dir is a folder of the test that the victim may write into.
    std::function<void(const std::string& base, const fs::path& dir)> make;
};

void PrintTo(const HeldNameCase& c, std::ostream* out)
{
    *out << c.label;
}

// The entry at path as it stands, links not followed: its type, and a link's target.
std::string Describe(const std::string& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
        return "missing";
    std::string text = "uid " + std::to_string(info.st_uid) + ", mode " + std::to_string(info.st_mode);
    if (S_ISLNK(info.st_mode))
        text += ", link to " + fs::read_symlink(path).string();
    return text;
}

class HeldNameTest : public MountPointTest, public testing::WithParamInterface<HeldNameCase>
{
};

TEST_P(HeldNameTest, NameIsSkippedAndTheVictimAttachesOnTheNext)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to other users needs root";
    // No other thread may hold a lock when the child is forked.
    InstallThread::Kill();

    constexpr uid_t attacker = 65533;
    constexpr uid_t victim = 65534;
    std::string image;
    const fs::path volumes = ShareWithOtherUsers(image);
    const fs::path bait = m_dir.FsPath() / "bait";
    fs::create_directory(bait);
    fs::permissions(bait, fs::all_all);
    const std::string base = (volumes / "updatemanager").string();

    GetParam().make(base, bait);
    for (const fs::directory_entry& entry : fs::directory_iterator(volumes))
        ASSERT_EQ(0, ::lchown(entry.path().c_str(), attacker, attacker));
    const std::string before = Describe(base);

    EXPECT_EQ(0, RunAsUser(victim, [&] {
                  DetachStaleMountPoints(base);
                  const std::string mountPoint = MakeMountPoint(base);
                  if (mountPoint != base + "-1")
                      return 2;
                  if (!MountDiskImage(image, mountPoint))
                      return 3;
                  struct stat info
                  {
                  };
                  if (::lstat(mountPoint.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != victim)
                      return 4;
                  if (FindFileWithExtension(mountPoint, "pkg") != mountPoint + "/Product.pkg")
                      return 5;
                  UnmountDiskImage(mountPoint);
                  return ::access(mountPoint.c_str(), F_OK) == 0 ? 6 : 0;
              }));

    // What the other user left is as it was, and nothing went through it.
    EXPECT_EQ(before, Describe(base));
    EXPECT_TRUE(fs::is_empty(bait));
    EXPECT_FALSE(fs::exists(m_dir.FsPath() / "nothing"));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, HeldNameTest,
    testing::Values(
        HeldNameCase{"file", [](const std::string& base, const fs::path&) { WriteFile(base, "taken"); }},
        HeldNameCase{"danglingLink",
                     [](const std::string& base, const fs::path& bait) {
                         fs::create_symlink(bait.parent_path() / "nothing", base);
                     }},
        HeldNameCase{"linkToItself", [](const std::string& base, const fs::path&) { fs::create_symlink(base, base); }},
        HeldNameCase{"linkLoopOfTwo",
                     [](const std::string& base, const fs::path&) {
                         fs::create_symlink(base + "-loop", base);
                         fs::create_symlink(base, base + "-loop");
                     }},
        HeldNameCase{"linkToAFolderTheVictimCanWrite",
                     [](const std::string& base, const fs::path& bait) { fs::create_directory_symlink(bait, base); }},
        HeldNameCase{"privateFolder",
                     [](const std::string& base, const fs::path&) {
                         fs::create_directory(base);
                         fs::permissions(base, fs::owner_all);
                     }},
        HeldNameCase{"folderWithAnEndedRunsMarker",
                     [](const std::string& base, const fs::path&) {
                         fs::create_directory(base);
                         WriteFile(base + "/" + kMarker, "pid=999999999\n");
                         fs::permissions(base, fs::owner_all | fs::group_all | fs::others_all);
                     }}),
    [](const testing::TestParamInfo<HeldNameCase>& info) { return std::string(info.param.label); });

// Another user (nobody, or a subordinate uid of an account) takes every name the updater counts
// through, in one command; each victim still attaches, at a name nobody could foresee.
TEST_F(MountPointTest, EveryCountedNameHeldStillLeavesAnAttach)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to other users needs root";
    // No other thread may hold a lock when the children are forked.
    InstallThread::Kill();
    Velmora::Testing::ThrowawayAccount account;
    std::string image;
    const fs::path volumes = ShareWithOtherUsers(image);
    const std::string base = (volumes / "updatemanager").string();
    std::vector<std::string> names = {base};
    for (unsigned long counter = 1; counter < kMountPointNames; ++counter)
        names.push_back(base + "-" + std::to_string(counter));

    struct Attacker
    {
        const char* name;
        bool subordinate;
    };
    for (const Attacker& attacker : {Attacker{"nobody", false}, Attacker{"subordinate uid", true}})
    {
        SCOPED_TRACE(attacker.name);
        if (attacker.subordinate && !account.Unavailable().empty())
        {
            std::cout << "[ SKIPPED  ] " << attacker.name << ": " << account.Unavailable() << std::endl;
            continue;
        }
        const uid_t uid = attacker.subordinate ? account.Subordinate(3) : 65534;
        ASSERT_EQ(0, RunAsUser(uid, [&] {
                      for (const std::string& name : names)
                      {
                          if (::mkdir(name.c_str(), 0700) != 0)
                              return 1;
                      }
                      return 0;
                  }));
        for (const uid_t victim : {uid_t{65533}, uid_t{0}})
        {
            SCOPED_TRACE("victim " + std::to_string(victim));
            EXPECT_EQ(0, RunAsUser(victim, [&] {
                          const auto started = std::chrono::steady_clock::now();
                          const std::string mountPoint = MakeMountPoint(base);
                          const auto took = std::chrono::steady_clock::now() - started;
                          if (mountPoint.size() != base.size() + 7 || mountPoint.rfind(base + "-", 0) != 0)
                              return 2;
                          if (!MountDiskImage(image, mountPoint))
                              return 3;
                          if (FindFileWithExtension(mountPoint, "pkg") != mountPoint + "/Product.pkg")
                              return 4;
                          UnmountDiskImage(mountPoint);
                          std::cout << "   mount point after " << kMountPointNames << " names taken: "
                                    << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us"
                                    << std::endl;
                          return ::access(mountPoint.c_str(), F_OK) == 0 ? 5 : 0;
                      }));
        }
        // What the other user made is as it was.
        for (const std::string& name : names)
        {
            struct stat info
            {
            };
            ASSERT_EQ(0, ::lstat(name.c_str(), &info)) << name;
            ASSERT_EQ(uid, info.st_uid) << name;
            ::rmdir(name.c_str());
        }
    }
}

} // namespace
