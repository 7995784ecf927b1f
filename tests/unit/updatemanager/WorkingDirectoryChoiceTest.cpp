// Which folder a run works in when another local user has taken the shared folder's name first:
// the victim runs as uid 65534 in a forked child (the tests run as root), the attacker's entries
// are made by root, as another user's would be.
#include "engine/WorkingDirectoryChoice.h"

#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <string>
#include <vector>

using namespace Velmora::UpdateManager;
using Velmora::Test::ScopedEnvironment;
using Velmora::Test::TemporaryDirectory;
using Velmora::Test::WriteFile;
namespace fs = boost::filesystem;

namespace
{

// Used as bare numbers by setuid and lchown, so neither id needs an entry in the user database.
// They must differ from each other and from 0, or a folder of the victim's, another user's and
// root's could not be told apart. The refusal texts below spell out 65533, so they change together
// with kOther.
constexpr uid_t kVictim = 65534;
constexpr uid_t kOther = 65533;

bool Root()
{
    // The effective id is what decides whether chown, setuid and mount are allowed.
    return ::geteuid() == 0;
}

// What AsVictim returns when its mounts cannot be made here, followed by the reason.
const std::string kNoMounts = "no mounts: ";

// Runs body as the victim in a forked child (in this process when not root) and returns the
// text it returns; the child calls only the code under test and ends with _exit. mount, when
// given, runs as root first, in a mount namespace of the child's own (what it mounts goes with
// the child), and returns why it could not mount, or nothing.
std::string AsVictim(const std::function<std::string()>& body, const std::function<std::string()>& mount = nullptr)
{
    // Without root there is no other user to become, so body runs right here under the caller's
    // own id. A case that needs a mount gets the kNoMounts text instead, which its test turns into
    // a skip.
    if (!Root())
        return mount ? kNoMounts + "making mounts needs root" : body();
    // The child works on a copy of this process's memory, so the text it builds would vanish with
    // it; the pipe carries it back.
    int channel[2];
    if (::pipe(channel) != 0)
        return "no pipe";
    // If fork fails, the code below still runs in order: the read finds the end of the pipe at
    // once, and the check for a negative child reports the failure.
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(channel[0]);
        // Stays empty when the child may go on. The new namespace alone is not enough: where / is
        // a shared mount, new mounts would still spread to the parent's namespace, so the whole
        // tree is made private before mount() runs.
        std::string noMounts;
        if (mount && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
            noMounts = std::string("no mount namespace of its own: ") + std::strerror(errno);
        else if (mount)
            noMounts = mount();
        std::string text;
        // The mounts had to come first because they need root. The order of the three calls
        // matters too: after setuid the process has lost the right to change its groups, so those
        // go first. A failed drop ends the child with 100 rather than running body as root.
        if (!noMounts.empty())
            text = kNoMounts + noMounts;
        else if (::setgroups(0, nullptr) != 0 || ::setgid(kVictim) != 0 || ::setuid(kVictim) != 0)
            ::_exit(100);
        else
            text = body();
        // A pipe may take only part of a long text in one write, so the rest is sent from where
        // the last write stopped.
        std::size_t written = 0;
        while (written < text.size())
        {
            const ssize_t n = ::write(channel[1], text.data() + written, text.size() - written);
            if (n <= 0)
                ::_exit(101);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // The parent's own write end is closed by now; while it stayed open, this loop would never see
    // the end of the text. Reading also comes before waitpid, since a child blocked on a full pipe
    // could not exit and both would wait for each other.
    while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(channel[0]);
    // The text counts only if the child ended with 0. The message shows the raw wait status, not
    // the exit code: a child that ended with 100 appears as 25600 (100 * 256).
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the victim's child failed (status " + std::to_string(status) + ")";
    return text;
}

// What a choice says, as one text the parent can compare.
std::string Describe(const WorkingDirectoryChoice& choice)
{
    // Only bytes cross the pipe, so each field is flattened onto a line of its own; a caller can
    // then compare the whole text or look for one complete line.
    return "path=" + choice.path + "\nrefusal=" + choice.sharedRefusal + "\nok=" + (choice.result ? "1" : "0") +
           "\nreason=" + choice.result.reason + "\nnotice=" + choice.Notice() + "\n";
}

// Builds the expected choice by hand and sends it through the same Describe, so a mismatch shows
// every field side by side. The notice line is therefore computed by the tested code on both
// sides; its wording is checked apart from this, in the first test below.
std::string Expected(const std::string& path, const std::string& refusal, bool ok = true,
                     const std::string& reason = "")
{
    WorkingDirectoryChoice choice;
    choice.path = path;
    choice.sharedRefusal = refusal;
    // On success the result keeps its default-constructed state, so a comparison with ok left true
    // relies on that state reading as a success.
    if (!ok)
        choice.result = Velmora::Result::Failure(reason);
    return Describe(choice);
}

// Uses lchown so that a symbolic link is given away itself, not the folder it points to. A failed
// ASSERT leaves only this helper; the calling test runs on.
void Own(const fs::path& path, uid_t user)
{
    ASSERT_EQ(0, ::lchown(path.c_str(), user, user)) << path;
}

// Does not follow links: a link to a folder reports itself as a link, so S_ISDIR is false for it.
// If the call fails, the zeroed struct is returned and the caller's type check fails as well.
struct stat Lstat(const fs::path& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
    return info;
}

// A shared folder like /tmp (root's, 1777) and a home of the victim's own, both where the victim
// can reach them.
class WorkingDirectoryChoiceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Mode 0711: the victim can pass through to tmp and home but can neither list this folder
        // nor create anything in it. The case of the missing home relies on that.
        fs::permissions(m_dir.FsPath(), fs::owner_all | fs::group_exe | fs::others_exe);
        fs::create_directory(m_tmp);
        // Set explicitly, because create_directory leaves whatever the umask lets through.
        fs::permissions(m_tmp, fs::all_all | fs::sticky_bit);
        fs::create_directory(m_home);
        fs::permissions(m_home, fs::owner_all);
        if (Root())
            Own(m_home, kVictim);
    }

    // Without root the folders belong to whoever runs the tests, and that user plays the victim.
    const uid_t m_victim = Root() ? kVictim : ::geteuid();
    // Must stay above the paths: members are initialised in the order they are declared, and those
    // below are built from this one.
    TemporaryDirectory m_dir;
    const fs::path m_tmp = m_dir.FsPath() / "tmp";
    const fs::path m_home = m_dir.FsPath() / "home";
    const std::string m_shared = (m_tmp / "Velmora").string();
    const std::string m_personal = (m_home / ".cache" / "Velmora").string();
};

// --- the shared folder's name taken -----------------------------------------------------------

struct SharedCase
{
    const char* name;
    // Whether another user is needed to make it (root only).
    bool needsAnotherUser;
    // Makes what stands at the shared folder's name before the victim's run.
    std::function<void(const fs::path& shared, const fs::path& dir)> make;
    // Empty: the shared folder is used. Otherwise why it is passed over.
    std::string refusal;
};

// Each row prepares the shared name as root, lets the victim choose, and then checks twice: the
// text that came back from the child, and what now stands on the disk.
TEST_F(WorkingDirectoryChoiceTest, SharedFolderTakenByAnotherUserFallsBackToThePersonalOne)
{
    const std::string shared = m_shared;
    const std::vector<SharedCase> cases = {
        {"free: made and used", false, [](const fs::path&, const fs::path&) {}, ""},
        {"the victim's own private folder", false,
         [this](const fs::path& at, const fs::path&) {
             // The accepted state is exactly this: a real folder, the victim's own, mode 0700.
             // Without root the maker already is the victim, so nothing has to be given away.
             fs::create_directory(at);
             fs::permissions(at, fs::owner_all);
             if (Root())
                 Own(at, kVictim);
         },
         ""},
        {"another user's private folder (mkdir -m 700)", true,
         [](const fs::path& at, const fs::path&) {
             // The victim could still lstat this folder, which takes only access to its parent.
             // The expected refusal is about access all the same, so it comes from getting into
             // the folder itself, before its owner is judged.
             fs::create_directory(at);
             fs::permissions(at, fs::owner_all);
             Own(at, kOther);
         },
         "cannot examine " + shared + ": Permission denied"},
        {"root's private folder", true,
         [](const fs::path& at, const fs::path&) {
             // No change of owner here: root made it, and root keeps it.
             fs::create_directory(at);
             fs::permissions(at, fs::owner_all);
         },
         "cannot examine " + shared + ": Permission denied"},
        {"another user's readable folder", true,
         [](const fs::path& at, const fs::path&) {
             // Mode 0755 lets the victim look inside and gives no write permission to others, so
             // the owner is the one thing left to refuse.
             fs::create_directory(at);
             fs::permissions(at, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
             Own(at, kOther);
         },
         shared + " is owned by uid 65533"},
        {"another user's link to a folder the victim could write", true,
         [](const fs::path& at, const fs::path& dir) {
             // The bait is 0777, so permissions would not stop a choice that followed the link.
             // Only the link is given to the other user; the bait itself stays root's.
             fs::create_directory(dir / "bait");
             fs::permissions(dir / "bait", fs::all_all);
             fs::create_directory_symlink(dir / "bait", at);
             Own(at, kOther);
         },
         shared + " is a symbolic link"},
        {"a dangling link", false,
         [](const fs::path& at, const fs::path& dir) { fs::create_symlink(dir / "nothing", at); },
         shared + " is a symbolic link"},
        {"another user's file", true,
         [](const fs::path& at, const fs::path&) {
             WriteFile(at.string(), "");
             Own(at, kOther);
         },
         shared + " is not a directory"},
        {"the victim's own folder, open to others", false,
         [this](const fs::path& at, const fs::path&) {
             // The owner is right this time and the mode alone is refused. It is reported as four
             // octal digits, so a sticky folder further down reads 1777.
             fs::create_directory(at);
             fs::permissions(at, fs::all_all);
             if (Root())
                 Own(at, kVictim);
         },
         shared + " is writable by group or others (mode 0777)"},
    };

    for (const SharedCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Printed by hand, since GTEST_SKIP would leave the whole test and drop the rows that can
        // run without root.
        if (c.needsAnotherUser && !Root())
        {
            std::cout << "[ SKIPPED  ] " << c.name << ": needs root" << std::endl;
            continue;
        }
        // Clears what the previous row left. Removing a link does not remove its target, so the
        // bait has to be deleted separately.
        fs::remove_all(m_shared);
        fs::remove_all(m_home / ".cache");
        fs::remove_all(m_dir.FsPath() / "bait");
        c.make(m_shared, m_dir.FsPath());
        const std::string personal = m_personal;
        const std::string shared = m_shared;
        const std::string got = AsVictim([&] { return Describe(ChooseWorkingDirectory(shared, personal)); });

        if (c.refusal.empty())
        {
            EXPECT_EQ(Expected(m_shared, ""), got);
            const struct stat info = Lstat(m_shared);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(m_victim, info.st_uid);
            // The mask 07777 drops the file type and keeps the set-id and sticky bits along with
            // the permissions, so a stray special bit fails the check too.
            EXPECT_EQ(0700u, info.st_mode & 07777);
            EXPECT_TRUE(fs::is_empty(m_shared)) << "whatever showed the folder can be written in is gone";
            EXPECT_FALSE(fs::exists(m_home / ".cache")) << "the personal folder is made only when needed";
            continue;
        }
        EXPECT_EQ(Expected(m_personal, c.refusal), got);
        // The notice is spelled out here in full. The closing newline makes the search match the
        // whole line, so extra words at its end would be noticed.
        EXPECT_NE(std::string::npos, got.find("notice=" + c.refusal + "; working in " + m_personal + " instead\n"));
        // The personal folder and the cache folder made for it are the victim's own and private.
        for (const fs::path& made : {fs::path(m_personal), m_home / ".cache"})
        {
            // Both levels were deleted before the run, so their owner and mode come from the
            // choice itself and not from the setup.
            const struct stat info = Lstat(made);
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
            EXPECT_EQ(m_victim, info.st_uid) << made;
            EXPECT_EQ(0700u, info.st_mode & 07777) << made;
        }
        // Whatever held the shared name is left as it was.
        EXPECT_TRUE(fs::symlink_status(m_shared).type() != fs::file_not_found);
        // Only the link row makes the bait; in the other rows this holds by itself.
        EXPECT_FALSE(fs::exists(m_dir.FsPath() / "bait" / "Velmora"));
    }
}

// --- the shared folder the victim's own, but not one that can be written in --------------------

// Fills the file system of folder until it has no room left.
std::string Fill(const std::string& folder)
{
    // Meant for the small file system a case has just mounted: on an ordinary folder it would go
    // on until the disk was full.
    const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return "cannot fill " + folder + ": " + std::strerror(errno);
    const std::string block(4096, '\0');
    // With size=64k, at most sixteen blocks of 4096 bytes fit before a write fails.
    while (::write(fd, block.data(), block.size()) > 0)
    {
    }
    // Saved before close, which may overwrite errno. Only ENOSPC means the folder is full; any
    // other error is returned as text, and the row is skipped.
    const int error = errno;
    ::close(fd);
    return error == ENOSPC ? std::string() : "filling " + folder + " ended with " + std::strerror(error);
}

struct UnwritableCase
{
    const char* name;
    // The shared folder's mode; it is the victim's own.
    fs::perms mode;
    // Mounts over the shared folder as root (nullptr: none), for the victim's choice alone.
    std::function<std::string(const std::string& shared)> mount;
    // After "cannot write in SHARED: ".
    std::string error;
    // What the victim finds in the shared folder after its choice: its earlier download, or the
    // full file system mounted over it.
    const char* entries;
};

// The 0500 row also runs without root, because there the owner itself lacks the write permission.
// The two mount rows are reported as skipped wherever mounts cannot be made.
TEST_F(WorkingDirectoryChoiceTest, SharedFolderThatCannotBeWrittenInFallsBackToThePersonalOne)
{
    const std::vector<UnwritableCase> cases = {
        {"without write permission (0500)", fs::owner_read | fs::owner_exe, nullptr, "Permission denied",
         " Earlier_1.0.zip"},
        {"on a read-only mount", fs::owner_all,
         [](const std::string& shared) -> std::string {
             // Two calls are needed, since the kernel ignores MS_RDONLY while it makes a bind
             // mount. Binding the folder onto itself first makes it a mount of its own, so the
             // remount turns only this folder read-only and not the file system around it.
             if (::mount(shared.c_str(), shared.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 ::mount(nullptr, shared.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                 return std::string("no read-only bind mount: ") + std::strerror(errno);
             return std::string();
         },
         "Read-only file system", " Earlier_1.0.zip"},
        {"on a full file system", fs::owner_all,
         [](const std::string& shared) -> std::string {
             // The new file system's root hides the folder beneath, so it must carry the victim's
             // id and mode 0700 itself. Left as root's, it would be refused for its owner before
             // the lack of room was ever met.
             const std::string options =
                 "size=64k,mode=0700,uid=" + std::to_string(kVictim) + ",gid=" + std::to_string(kVictim);
             if (::mount("velmora-full", shared.c_str(), "tmpfs", 0, options.c_str()) != 0)
                 return std::string("no tmpfs: ") + std::strerror(errno);
             return Fill(shared);
         },
         "No space left on device", " filler"},
    };
    for (const UnwritableCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_shared);
        fs::remove_all(m_home / ".cache");
        fs::create_directory(m_shared);
        // Written before the mode is set: with 0500 in place, a test running without root could
        // not create it.
        WriteFile(m_shared + "/Earlier_1.0.zip", "an earlier download");
        fs::permissions(m_shared, c.mode);
        if (Root())
            Own(m_shared, kVictim);
        const std::string shared = m_shared;
        const std::string personal = m_personal;
        // What the shared folder holds after the choice, as the victim sees it.
        const auto choose = [&] {
            // Listed inside the child, because a mount made there is not visible to the parent.
            // Each name gets a leading space, so a trial file left behind by the choice would show
            // up as a second entry.
            std::string entries;
            const std::string described = Describe(ChooseWorkingDirectory(shared, personal));
            for (const auto& entry : fs::directory_iterator(fs::path(shared)))
                entries += " " + entry.path().filename().string();
            return described + "entries:" + entries + "\n";
        };
        // The wrapper is passed only when the row has a mount. AsVictim tests its argument for
        // emptiness, and a lambda wrapped around an empty function would not count as empty.
        const std::string got = c.mount ? AsVictim(choose, [&] { return c.mount(shared); }) : AsVictim(choose);
        // Gives the write permission back before any skip; without it, a run that is not root's
        // could not delete the folder's content in the next row.
        fs::permissions(m_shared, fs::owner_all);
        // True only when the text begins with kNoMounts; rfind from position 0 looks nowhere else.
        if (got.rfind(kNoMounts, 0) == 0)
        {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << got.substr(kNoMounts.size()) << std::endl;
            continue;
        }
        const std::string refusal = "cannot write in " + m_shared + ": " + c.error;
        EXPECT_EQ(Expected(m_personal, refusal) + "entries:" + c.entries + "\n", got);
        EXPECT_TRUE(S_ISDIR(Lstat(m_personal).st_mode));
        // Read by the parent, outside the child's mounts, so the earlier download is found even in
        // the row where a full file system covered it.
        EXPECT_EQ("an earlier download", Velmora::Test::ReadFile(m_shared + "/Earlier_1.0.zip"));
    }
}

TEST_F(WorkingDirectoryChoiceTest, PersonalFolderAlreadyThereIsUsedAsItIs)
{
    if (!Root())
        GTEST_SKIP() << "another user's folder needs root";
    // Root's own 0700 folder takes the shared name, so the victim is sure to be turned away and
    // the personal folder decides the outcome.
    fs::create_directory(m_shared);
    fs::permissions(m_shared, fs::owner_all);
    fs::create_directories(m_personal);
    WriteFile(m_personal + "/Product_2.0.zip", "kept");
    // Root made all three, so each is handed over by itself. The cache folder counts as well: one
    // that belongs to another user is refused, as the next test shows.
    for (const fs::path& made : {fs::path(m_personal), m_home / ".cache", fs::path(m_personal + "/Product_2.0.zip")})
    {
        fs::permissions(made, fs::owner_all);
        Own(made, kVictim);
    }
    const std::string shared = m_shared;
    const std::string personal = m_personal;
    EXPECT_EQ(Expected(m_personal, "cannot examine " + m_shared + ": Permission denied"),
              AsVictim([&] { return Describe(ChooseWorkingDirectory(shared, personal)); }));
    EXPECT_EQ("kept", Velmora::Test::ReadFile(m_personal + "/Product_2.0.zip"));
}

// --- the personal folder unusable too ---------------------------------------------------------

struct PersonalCase
{
    const char* name;
    // Makes what stands at the personal folder's place; returns the personal folder to use.
    std::function<std::string(const fs::path& home, const fs::path& dir)> make;
    // Why the personal folder cannot be used, after the shared folder's refusal.
    std::function<std::string(const fs::path& home, const fs::path& dir)> reason;
};

TEST_F(WorkingDirectoryChoiceTest, RunFailsWithBothReasonsWhenThePersonalFolderIsUnusableToo)
{
    if (!Root())
        GTEST_SKIP() << "another user's folder needs root";
    // Made once for all rows and never opened to the victim, so the first half of every expected
    // reason stays the same.
    fs::create_directory(m_shared);
    fs::permissions(m_shared, fs::owner_all);
    const std::string sharedRefusal = "cannot examine " + m_shared + ": Permission denied";

    const std::vector<PersonalCase> cases = {
        {"a link the victim left at the personal folder's place",
         [](const fs::path& home, const fs::path&) {
             // The link, its target and the folder around them are all given to the victim, so
             // ownership cannot be the objection; being a link is enough.
             fs::create_directories(home / ".cache" / "elsewhere");
             fs::create_directory_symlink(home / ".cache" / "elsewhere", home / ".cache" / "Velmora");
             Own(home / ".cache", kVictim);
             Own(home / ".cache" / "elsewhere", kVictim);
             Own(home / ".cache" / "Velmora", kVictim);
             return (home / ".cache" / "Velmora").string();
         },
         [](const fs::path& home, const fs::path&) {
             return (home / ".cache/Velmora").string() + " is a symbolic link";
         }},
        {"a cache folder (XDG_CACHE_HOME) others can write into",
         [](const fs::path&, const fs::path& dir) {
             // The sticky bit is no excuse, although it keeps users from deleting each other's
             // entries. The folder is root's, yet the refusal expected is about its mode.
             fs::create_directory(dir / "tmp" / "cache");
             fs::permissions(dir / "tmp" / "cache", fs::all_all | fs::sticky_bit);
             return (dir / "tmp" / "cache" / "Velmora").string();
         },
         [](const fs::path&, const fs::path& dir) {
             return (dir / "tmp" / "cache").string() + " is writable by group or others (mode 1777)";
         }},
        {"a cache folder of another user",
         [](const fs::path&, const fs::path& dir) {
             // Mode 0705 has no write permission for group or others, so the check of the mode has
             // nothing to say and the owner is what gets named.
             fs::create_directory(dir / "tmp" / "theirs");
             fs::permissions(dir / "tmp" / "theirs", fs::owner_all | fs::others_exe | fs::others_read);
             Own(dir / "tmp" / "theirs", kOther);
             return (dir / "tmp" / "theirs" / "Velmora").string();
         },
         [](const fs::path&, const fs::path& dir) {
             return (dir / "tmp" / "theirs").string() + " is owned by uid 65533";
         }},
        {"a personal folder without write permission",
         [](const fs::path& home, const fs::path&) {
             // The cache folder is in order here (the victim's, 0700), so the refusal can come
             // only from trying to write in the last folder, which is 0500.
             fs::create_directories(home / ".cache" / "Velmora");
             fs::permissions(home / ".cache", fs::owner_all);
             fs::permissions(home / ".cache" / "Velmora", fs::owner_read | fs::owner_exe);
             Own(home / ".cache", kVictim);
             Own(home / ".cache" / "Velmora", kVictim);
             return (home / ".cache" / "Velmora").string();
         },
         [](const fs::path& home, const fs::path&) {
             return "cannot write in " + (home / ".cache/Velmora").string() + ": Permission denied";
         }},
        {"a home that does not exist",
         [](const fs::path&, const fs::path& dir) { return (dir / "nonexistent" / ".cache" / "Velmora").string(); },
         [](const fs::path&, const fs::path& dir) {
             // The folder above is root's and 0711, so the victim cannot create anything there.
             // The message names the first missing level, not the whole path that was asked for.
             return "cannot create " + (dir / "nonexistent").string() + ": Permission denied";
         }},
    };
    for (const PersonalCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Only the cache folder in the home is reused between rows; the rows working under tmp
        // have names of their own.
        fs::remove_all(m_home / ".cache");
        const std::string personal = c.make(m_home, m_dir.FsPath());
        const std::string shared = m_shared;
        const std::string reason = sharedRefusal + ", and " + c.reason(m_home, m_dir.FsPath());
        // With neither folder usable the path stays empty. The shared refusal appears twice, in
        // its own field and as the start of the combined reason.
        EXPECT_EQ(Expected("", sharedRefusal, false, reason),
                  AsVictim([&] { return Describe(ChooseWorkingDirectory(shared, personal)); }));
        EXPECT_FALSE(fs::exists(m_home / ".cache" / "elsewhere" / "Velmora"));
    }
}

// --- where the personal folder is -------------------------------------------------------------

TEST(PersonalWorkingDirectory, CacheFolderOfTheEnvironmentThenOfTheHome)
{
    struct Case
    {
        const char* name;
        const char* cache; // nullptr: unset
        const char* home;  // nullptr: unset
        std::string expected;
    };
    // Trailing slashes go before the name is added, so "/var/cache/ann//" gives
    // "/var/cache/ann/Velmora". A relative or empty cache folder counts as none, and the home
    // takes over.
    const std::vector<Case> cases = {
        {"XDG_CACHE_HOME", "/var/cache/ann", "/home/ann", "/var/cache/ann/Velmora"},
        {"XDG_CACHE_HOME with a trailing slash", "/var/cache/ann//", "/home/ann", "/var/cache/ann/Velmora"},
        {"relative XDG_CACHE_HOME is ignored", "cache", "/home/ann", "/home/ann/.cache/Velmora"},
        {"empty XDG_CACHE_HOME is ignored", "", "/home/ann/", "/home/ann/.cache/Velmora"},
        {"no XDG_CACHE_HOME", nullptr, "/home/ann", "/home/ann/.cache/Velmora"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Empty and unset are separate cases: a null entry is first set to an empty text and then
        // removed from the environment.
        ScopedEnvironment cache("XDG_CACHE_HOME", c.cache ? c.cache : "");
        if (!c.cache)
            ::unsetenv("XDG_CACHE_HOME");
        ScopedEnvironment home("HOME", c.home ? c.home : "");
        if (!c.home)
            ::unsetenv("HOME");
        EXPECT_EQ(c.expected, PersonalWorkingDirectory());
    }
}

TEST(PersonalWorkingDirectory, WithoutHomeTheUserDatabaseTells)
{
    ScopedEnvironment cache("XDG_CACHE_HOME", "");
    ScopedEnvironment home("HOME", "");
    ::unsetenv("HOME");
    const std::string got = PersonalWorkingDirectory();
    // Root's home is taken to be /root. Any other user's home is not known here, so only the end
    // of the path is compared.
    if (Root())
        EXPECT_EQ("/root/.cache/Velmora", got);
    else
        EXPECT_EQ(".cache/Velmora", got.substr(got.size() - std::string(".cache/Velmora").size()));
}

} // namespace
