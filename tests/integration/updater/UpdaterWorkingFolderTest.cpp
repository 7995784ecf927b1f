// The updater binary when the shared working folder cannot be used (another local user has taken
// its name first, it is read-only, or its disk is full): the run says so in one line on standard
// error and completes in the user's own folder ($XDG_CACHE_HOME/Velmora) instead, leaving what
// holds the shared name alone. The shared folder is the test's stand-in for /tmp/Velmora (in a
// folder open to all, as /tmp is). The victim runs as uid 65534 (the tests run as root), the
// attacker's entries are made by root or by uid 65533.
#include "UpdaterRunFixture.h"

#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr uid_t victim = 65534;
constexpr uid_t otherUser = 65533;

class UpdaterWorkingFolderTest : public UpdaterRunTest
{
public:
    void SetUp() override
    {
        UpdaterRunTest::SetUp();
        // The victim passes through the test's folder into a home of its own.
        fs::permissions(directory, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        home = directory / "home";
        fs::create_directory(home);
        fs::permissions(home, fs::perms::owner_all);
        if (::geteuid() == 0)
        {
            EXPECT_EQ(::chown(home.c_str(), victim, victim), 0);
        }
        cache = home / "cache";
        personal = cache / "Velmora";
    }

    // Runs the updater as the victim (as this user when not root) with its own home and cache.
    // mounts, when given, is a shell script run as root just before, in a mount namespace of the
    // run's own: whatever it mounts is gone with the run.
    ChildResult RunAsVictim(const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& extra = {}, const std::string& mounts = "")
    {
        std::map<std::string, std::string> environment = Environment();
        environment["HOME"] = home.string();
        environment["XDG_CACHE_HOME"] = cache.string();
        environment["VELMORA_TEST_RECORD"] = (home / "record.txt").string();
        environment["VELMORA_LOG"] = "";
        environment["VELMORA_LOG_CONFIG"] = "";
        for (const auto& [name, value] : extra)
            environment[name] = value;
        std::string program = VELMORA_UPDATER_PATH;
        std::vector<std::string> all = arguments;
        if (::geteuid() == 0)
        {
            all.insert(all.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program});
            program = "/usr/bin/setpriv";
        }
        if (!mounts.empty())
        {
            all.insert(all.begin(), {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                     "set -e\n" + mounts + "\nexec \"$@\"", "sh", program});
            program = "/usr/bin/unshare";
        }
        ChildProcess updater;
        EXPECT_TRUE(updater.Start(program, all, environment));
        ChildResult result = updater.Wait(runTimeoutSeconds);
        EXPECT_TRUE(result.finished) << "the updater did not end";
        return result;
    }

    std::vector<std::string> VictimRelaunchedWith() const { return Lines(ReadFile(home / "record.txt")); }

    fs::path home;
    fs::path cache;
    fs::path personal;
};

void Give(const fs::path& path, uid_t user)
{
    ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
}

struct HeldCase
{
    const char* name;
    bool needsRoot;
    // Makes what holds the shared folder's name before the victim's run.
    std::function<void(const fs::path& shared, const fs::path& scratch)> make;
    // Why the run passes over the shared folder.
    std::string refusal;
};

TEST_F(UpdaterWorkingFolderTest, SharedFolderHeldByAnotherUserTheUpdateCompletesInTheUsersOwnFolder)
{
    PublishGoodRelease();
    StartServer();
    const bool root = ::geteuid() == 0;
    const std::string shared = working.string();
    const std::vector<HeldCase> cases = {
        {"root's mkdir -m 700", true,
         [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); },
         "cannot examine " + shared + ": Permission denied"},
        {"another user's mkdir -m 700", true,
         [](const fs::path& at, const fs::path&) {
             ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
             Give(at, otherUser);
         },
         "cannot examine " + shared + ": Permission denied"},
        {"another user's folder others may read", true,
         [](const fs::path& at, const fs::path&) {
             ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
             ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
             Give(at, otherUser);
         },
         shared + " is owned by uid 65533"},
        {"another user's link to a folder open to all", true,
         [](const fs::path& at, const fs::path& scratch) {
             fs::create_directory(scratch / "bait");
             fs::permissions(scratch / "bait", fs::perms::all);
             fs::create_directory_symlink(scratch / "bait", at);
             Give(at, otherUser);
         },
         shared + " is a symbolic link"},
        {"a dangling link", false,
         [](const fs::path& at, const fs::path& scratch) { fs::create_symlink(scratch / "nothing", at); },
         shared + " is a symbolic link"},
        {"a file", false, [](const fs::path& at, const fs::path&) { std::ofstream(at) << "taken"; },
         shared + " is not a directory"},
    };

    for (const HeldCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
        {
            std::cout << "[ SKIPPED  ] " << c.name << ": needs root" << std::endl;
            continue;
        }
        fs::remove_all(working);
        fs::remove_all(cache);
        fs::remove(home / "record.txt");
        fs::remove_all(directory / "bait");
        c.make(working, directory);
        const int queriesBefore = CountOccurrences(ServerLog(), "GET /api/resources");

        const ChildResult result = RunAsVictim({"--product-sku", "prod", "--server", serverUrl, "--", Product()});

        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "velmora-updater: " + c.refusal + "; working in " + personal.string() + " instead\n");
        // The whole run took place in the user's own folder: download, unpack, relaunch.
        EXPECT_EQ(ReadFile(personal / "readme.txt"), Payload(3000));
        EXPECT_FALSE(fs::exists(personal / "Product_2.0.zip"));
        EXPECT_FALSE(fs::exists(personal / "Product_2.0.zip.confirm"));
        EXPECT_EQ(VictimRelaunchedWith(), std::vector<std::string>{Quoted(Product())});
        EXPECT_EQ(CountOccurrences(ServerLog(), "GET /api/resources"), queriesBefore + 1);
        struct stat info
        {
        };
        ASSERT_EQ(::lstat(personal.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, root ? victim : ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        // What held the shared name is as it was.
        ASSERT_EQ(::lstat(working.c_str(), &info), 0);
        if (S_ISDIR(info.st_mode))
        {
            EXPECT_TRUE(fs::is_empty(working));
        }
        EXPECT_FALSE(fs::exists(directory / "bait" / "readme.txt"));
    }
}

// Whether this process may mount file systems for one run (root, and not refused by a container).
std::string WhyMountsCannotBeMade(const fs::path& scratch)
{
    if (::geteuid() != 0)
        return "making mounts needs root";
    fs::create_directories(scratch / "probe");
    ChildProcess probe;
    if (!probe.Start("/usr/bin/unshare", {"--mount", "--propagation", "private", "--", "/bin/mount", "-t", "tmpfs",
                                          "-o", "size=64k", "velmora-probe", (scratch / "probe").string()}))
        return "cannot run unshare";
    const ChildResult result = probe.Wait(runTimeoutSeconds);
    if (!result.finished || result.exitStatus != 0)
        return "no mount namespace with a tmpfs here: " + result.err;
    return std::string();
}

struct UnwritableCase
{
    const char* name;
    // Mounted as root for the run alone, over the shared folder the victim owns ($VELMORA_WORKING_DIR).
    std::string mounts;
    // The shared folder's mode, the victim's own, holding an earlier download.
    fs::perms mode;
    // Why the run passes over the shared folder, after "cannot write in FOLDER: ".
    std::string error;
};

TEST_F(UpdaterWorkingFolderTest, ReadOnlyOrFullSharedFolderTheUpdateCompletesInTheUsersOwnFolder)
{
    PublishGoodRelease();
    StartServer();
    const std::string whyNoMounts = WhyMountsCannotBeMade(directory);
    const std::vector<UnwritableCase> cases = {
        {"the user's own folder without write permission (0500)", "", fs::perms::owner_read | fs::perms::owner_exec,
         "Permission denied"},
        {"a read-only bind mount",
         "mount --bind \"$VELMORA_WORKING_DIR\" \"$VELMORA_WORKING_DIR\"\n"
         "mount -o remount,bind,ro \"$VELMORA_WORKING_DIR\"",
         fs::perms::owner_all, "Read-only file system"},
        {"a full file system (a small tmpfs, filled)",
         "mount -t tmpfs -o size=256k,mode=0700,uid=65534,gid=65534 velmora-full \"$VELMORA_WORKING_DIR\"\n"
         "head -c 1048576 /dev/zero > \"$VELMORA_WORKING_DIR/filler\" 2>/dev/null || true",
         fs::perms::owner_all, "No space left on device"},
    };
    for (const UnwritableCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!c.mounts.empty() && !whyNoMounts.empty())
        {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << whyNoMounts << std::endl;
            continue;
        }
        fs::remove_all(working);
        fs::remove_all(cache);
        fs::remove(home / "record.txt");
        fs::create_directory(working);
        std::ofstream(working / "Earlier_1.0.zip") << "an earlier download";
        fs::permissions(working, c.mode);
        if (::geteuid() == 0)
        {
            Give(working, victim);
            Give(working / "Earlier_1.0.zip", victim);
        }

        const ChildResult result = RunAsVictim({"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                                               {{"VELMORA_LOG", "update_manager:warning"}}, c.mounts);

        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        const std::string notice =
            "cannot write in " + working.string() + ": " + c.error + "; working in " + personal.string() + " instead";
        EXPECT_EQ(result.err, "velmora-updater: " + notice + "\n");
        EXPECT_EQ(CountOccurrences(result.out, "| warning | Working folder: " + notice + "\n"), 1) << result.out;
        EXPECT_TRUE(ReadFile(personal / "readme.txt") == Payload(3000)) << "release 2.0 is not in " << personal;
        EXPECT_EQ(VictimRelaunchedWith(), std::vector<std::string>{Quoted(Product())});
        // The shared folder holds what it held, and nothing of the run.
        fs::permissions(working, fs::perms::owner_all);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(working))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"Earlier_1.0.zip"});
        EXPECT_EQ(ReadFile(working / "Earlier_1.0.zip"), "an earlier download");
    }
}

TEST_F(UpdaterWorkingFolderTest, OwnOrFreeSharedFolderStaysTheFolderOfTheRun)
{
    PublishGoodRelease();
    StartServer();
    for (const bool existed : {false, true})
    {
        SCOPED_TRACE(existed ? "the user's own shared folder" : "no shared folder");
        fs::remove_all(working);
        fs::remove_all(cache);
        if (existed)
        {
            ASSERT_EQ(::mkdir(working.c_str(), 0700), 0);
            if (::geteuid() == 0)
                Give(working, victim);
        }
        const ChildResult result = RunAsVictim({"--product-sku", "prod", "--server", serverUrl, "--", Product()});
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(ReadFile(working / "readme.txt"), Payload(3000));
        EXPECT_FALSE(fs::exists(personal)) << "the personal folder is made only when needed";
    }
}

TEST_F(UpdaterWorkingFolderTest, FallbackIsWrittenToTheLogToo)
{
    PublishGoodRelease();
    StartServer();
    fs::create_symlink(directory / "nothing", working);

    const ChildResult result = RunAsVictim({"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                                           {{"VELMORA_LOG", "update_manager:warning"}});

    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    const std::string notice = working.string() + " is a symbolic link; working in " + personal.string() + " instead";
    EXPECT_EQ(result.err, "velmora-updater: " + notice + "\n");
    EXPECT_EQ(CountOccurrences(result.out, "| warning | Working folder: " + notice + "\n"), 1) << result.out;
    EXPECT_EQ(ReadFile(personal / "readme.txt"), Payload(3000));
}

TEST_F(UpdaterWorkingFolderTest, NoUsableFolderEndsTheRunWithBothReasons)
{
    PublishGoodRelease();
    StartServer();
    // The shared name is a dangling link, and the user's cache folder is open to everyone.
    fs::create_symlink(directory / "nothing", working);
    fs::create_directory(cache);
    fs::permissions(cache, fs::perms::all);

    const ChildResult result = RunAsVictim({"--product-sku", "prod", "--server", serverUrl, "--", Product()});

    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_EQ(result.err, "velmora-updater: " + working.string() + " is a symbolic link, and " + cache.string() +
                              " is writable by group or others (mode 0777)\n");
    EXPECT_EQ(CountOccurrences(ServerLog(), "GET /api/resources"), 0);
    EXPECT_FALSE(fs::exists(personal));
    EXPECT_FALSE(fs::exists(home / "record.txt"));
}

} // namespace
