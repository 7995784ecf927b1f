// The updater binary when another local user has taken "/tmp/Velmora" first: the run says so in
// one line on standard error and completes in the user's own folder ($XDG_CACHE_HOME/Velmora)
// instead, leaving what holds the shared name alone. The victim runs as uid 65534 (the tests run
// as root), the attacker's entries are made by root or by uid 65533.
#include "UpdaterRunFixture.h"

#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char* const sharedFolder = "/tmp/Velmora";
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
    ChildResult RunAsVictim(const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& extra = {})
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

void Give(const char* path, uid_t user)
{
    ASSERT_EQ(::lchown(path, user, user), 0) << path;
}

struct HeldCase
{
    const char* name;
    bool needsRoot;
    // Makes what holds "/tmp/Velmora" before the victim's run.
    std::function<void(const fs::path& scratch)> make;
    // Why the run passes over /tmp/Velmora.
    std::string refusal;
};

TEST_F(UpdaterWorkingFolderTest, SharedFolderHeldByAnotherUserTheUpdateCompletesInTheUsersOwnFolder)
{
    PublishGoodRelease();
    StartServer();
    const bool root = ::geteuid() == 0;
    const std::string shared = sharedFolder;
    const std::vector<HeldCase> cases = {
        {"root's mkdir -m 700 /tmp/Velmora", true, [](const fs::path&) { ASSERT_EQ(::mkdir(sharedFolder, 0700), 0); },
         "cannot examine " + shared + ": Permission denied"},
        {"another user's mkdir -m 700 /tmp/Velmora", true,
         [](const fs::path&) {
             ASSERT_EQ(::mkdir(sharedFolder, 0700), 0);
             Give(sharedFolder, otherUser);
         },
         "cannot examine " + shared + ": Permission denied"},
        {"another user's folder others may read", true,
         [](const fs::path&) {
             ASSERT_EQ(::mkdir(sharedFolder, 0755), 0);
             ASSERT_EQ(::chmod(sharedFolder, 0755), 0);
             Give(sharedFolder, otherUser);
         },
         shared + " is owned by uid 65533"},
        {"another user's link to a folder open to all", true,
         [](const fs::path& scratch) {
             fs::create_directory(scratch / "bait");
             fs::permissions(scratch / "bait", fs::perms::all);
             fs::create_directory_symlink(scratch / "bait", sharedFolder);
             Give(sharedFolder, otherUser);
         },
         shared + " is a symbolic link"},
        {"a dangling link", false,
         [](const fs::path& scratch) { fs::create_symlink(scratch / "nothing", sharedFolder); },
         shared + " is a symbolic link"},
        {"a file", false, [](const fs::path&) { std::ofstream(sharedFolder) << "taken"; },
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
        fs::remove_all(sharedFolder);
        fs::remove_all(cache);
        fs::remove(home / "record.txt");
        fs::remove_all(directory / "bait");
        c.make(directory);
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
        ASSERT_EQ(::lstat(sharedFolder, &info), 0);
        if (S_ISDIR(info.st_mode))
        {
            EXPECT_TRUE(fs::is_empty(sharedFolder));
        }
        EXPECT_FALSE(fs::exists(directory / "bait" / "readme.txt"));
    }
}

TEST_F(UpdaterWorkingFolderTest, OwnOrFreeSharedFolderStaysTheFolderOfTheRun)
{
    PublishGoodRelease();
    StartServer();
    for (const bool existed : {false, true})
    {
        SCOPED_TRACE(existed ? "the user's own /tmp/Velmora" : "no /tmp/Velmora");
        fs::remove_all(sharedFolder);
        fs::remove_all(cache);
        if (existed)
        {
            ASSERT_EQ(::mkdir(sharedFolder, 0700), 0);
            if (::geteuid() == 0)
                Give(sharedFolder, victim);
        }
        const ChildResult result = RunAsVictim({"--product-sku", "prod", "--server", serverUrl, "--", Product()});
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(ReadFile(fs::path(sharedFolder) / "readme.txt"), Payload(3000));
        EXPECT_FALSE(fs::exists(personal)) << "the personal folder is made only when needed";
    }
}

TEST_F(UpdaterWorkingFolderTest, FallbackIsWrittenToTheLogToo)
{
    PublishGoodRelease();
    StartServer();
    fs::create_symlink(directory / "nothing", sharedFolder);

    const ChildResult result = RunAsVictim({"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                                           {{"VELMORA_LOG", "update_manager:warning"}});

    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    const std::string notice =
        std::string(sharedFolder) + " is a symbolic link; working in " + personal.string() + " instead";
    EXPECT_EQ(result.err, "velmora-updater: " + notice + "\n");
    EXPECT_EQ(CountOccurrences(result.out, "| warning | Working folder: " + notice + "\n"), 1) << result.out;
    EXPECT_EQ(ReadFile(personal / "readme.txt"), Payload(3000));
}

TEST_F(UpdaterWorkingFolderTest, NoUsableFolderEndsTheRunWithBothReasons)
{
    PublishGoodRelease();
    StartServer();
    // The shared name is a dangling link, and the user's cache folder is open to everyone.
    fs::create_symlink(directory / "nothing", sharedFolder);
    fs::create_directory(cache);
    fs::permissions(cache, fs::perms::all);

    const ChildResult result = RunAsVictim({"--product-sku", "prod", "--server", serverUrl, "--", Product()});

    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_EQ(result.err, "velmora-updater: " + std::string(sharedFolder) + " is a symbolic link, and " +
                              cache.string() + " is writable by group or others (mode 0777)\n");
    EXPECT_EQ(CountOccurrences(ServerLog(), "GET /api/resources"), 0);
    EXPECT_FALSE(fs::exists(personal));
    EXPECT_FALSE(fs::exists(home / "record.txt"));
}

} // namespace
