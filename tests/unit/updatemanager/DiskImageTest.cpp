/*
 * Exercises how an installer's type is found, how a disk image gets a mount point and is attached,
 * and how helper programs are run. Attaching is tested without real images: a shell script named
 * hdiutil, found through VELMORA_TOOL_DIR, plays the tool and its exit code decides the outcome.
 * MakeMountPoint creates the folder that MountDiskImage then uses, and a failed attach must take
 * that folder away again. Failures come back as false or empty text, with details in the log, so
 * many tests check captured log text as well.
 */
#include "install/DiskImage.h"
#include "InstallTestHelpers.h"
#include "ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

using namespace Velmora::UpdateManager;
using namespace InstallTest;

namespace
{

// One row: a file to create, the content of its .confirm neighbour, and the type GetInstallerType
// must return.
struct TypeCase
{
    const char* fileName;
    const char* confirmation; // nullptr: no confirmation file
    const char* expected;
};

class InstallerTypeTest : public testing::TestWithParam<TypeCase>
{
};

TEST_P(InstallerTypeTest, ConfirmationFirstThenFileName)
{
    TemporaryDirectory dir;
    const TypeCase& c = GetParam();
    const std::string path = dir / c.fileName;
    WriteFile(path, "installer");
    // A null pointer means no confirmation is written, which differs from one whose content is
    // useless.
    if (c.confirmation)
        WriteFile(path + ".confirm", c.confirmation);
    EXPECT_EQ(c.expected, GetInstallerType(path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerTypeTest,
    testing::Values(TypeCase{"Product.dmg", nullptr, ".dmg"}, TypeCase{"Product.DMG", nullptr, ".DMG"},
                    TypeCase{"archive.tar.gz", nullptr, ".gz"}, TypeCase{"noextension", nullptr, ""},
                    TypeCase{"download", R"({"size": 9, "checksum": "ab", "extension": ".dmg"})", ".dmg"},
                    TypeCase{"Product.zip", R"({"extension": ""})", ".zip"},
                    TypeCase{"Product.zip", R"({"extension": 5})", ".zip"},
                    TypeCase{"Product.zip", R"({"size": 9})", ".zip"}, TypeCase{"Product.zip", R"([".dmg"])", ".zip"},
                    TypeCase{"Product.zip", "not json at all", ".zip"}));

// With no confirmation the answer comes from the path text alone, so the file need not exist. The
// dot in some.folder belongs to a folder and gives no type.
TEST(InstallerType, DotNamesAndMissingFilesHaveNoType)
{
    EXPECT_EQ("", GetInstallerType("/some/folder/."));
    EXPECT_EQ("", GetInstallerType("/some/folder/.."));
    EXPECT_EQ(".pkg", GetInstallerType("/no/such/folder/Product.pkg"));
    EXPECT_EQ("", GetInstallerType("/some.folder/file"));
}

// A folder of stand-in tools for VELMORA_TOOL_DIR, with one hdiutil script.
class HdiutilStandIn
{
public:
    // The script body gets its #! line here and must be made executable, or the system would
    // refuse to run it.
    explicit HdiutilStandIn(const std::string& script)
    {
        WriteFile(m_dir / "hdiutil", "#!/bin/sh\n" + script);
        fs::permissions(m_dir / "hdiutil", fs::owner_all);
    }

private:
    TemporaryDirectory m_dir;
    // Has to stay below m_dir: its initializer calls m_dir.Path(), and members are built in order
    // of declaration. They are destroyed in reverse, so the folder outlives this object.
    Velmora::Test::ScopedEnvironment m_toolDir{"VELMORA_TOOL_DIR", m_dir.Path()};
};

// Each entry as it stands, without following anything.
fs::file_type EntryType(const std::string& path)
{
    // symlink_status describes a link itself, where status would describe its target. A missing
    // entry gives file_not_found, so a dangling link and an absent name can be told apart.
    return fs::symlink_status(path).type();
}

TEST(MountPoint, FirstNameThatCanBeMadeWithCounter)
{
    TemporaryDirectory dir;
    const std::string base = dir / "Volumes/updatemanager";
    // Made, with the missing folder that holds it, as the user's own private empty folder.
    EXPECT_EQ(base, MakeMountPoint(base));
    struct stat info
    {
    };
    // lstat does not follow links, so a link to a folder would fail the S_ISDIR check below.
    ASSERT_EQ(0, ::lstat(base.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 keeps the set-user, set-group and sticky bits too, so none of those may be
    // set either.
    EXPECT_EQ(0700u, info.st_mode & 07777);
    EXPECT_EQ(::geteuid(), info.st_uid);
    EXPECT_TRUE(fs::is_empty(base));

    // The first call left a folder at base, so the same request now moves on to the first counter.
    EXPECT_EQ(base + "-1", MakeMountPoint(base));
    // Anything at a name holds it, and nothing there is followed: a file, a dangling link,
    // a link that loops, a link to a folder.
    WriteFile(base + "-2", "");
    fs::create_symlink(dir / "nothing", base + "-3");
    // The link points at itself, so following it would end in an error instead of a plain "exists"
    // or "missing".
    fs::create_symlink(base + "-4", base + "-4");
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", base + "-5");
    EXPECT_EQ(base + "-6", MakeMountPoint(base));
    EXPECT_EQ(fs::regular_file, EntryType(base + "-2"));
    EXPECT_EQ(fs::symlink_file, EntryType(base + "-3"));
    EXPECT_EQ(fs::symlink_file, EntryType(base + "-4"));
    EXPECT_EQ(fs::symlink_file, EntryType(base + "-5"));
    // Had a link been followed, a folder would have appeared at the dangling link's target or
    // inside the folder behind the other link.
    EXPECT_FALSE(fs::exists(dir / "nothing"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// The base name counts as one of the kMountPointNames names, so the counters run from 1 to
// kMountPointNames - 1. Once all are taken, a generated suffix is used instead of a higher
// counter.
TEST(MountPoint, AllNamesTakenGiveAnUnforeseenName)
{
    TemporaryDirectory dir;
    const std::string base = dir / "updatemanager";
    WriteFile(base, "");
    for (unsigned long counter = 1; counter < kMountPointNames; ++counter)
        fs::create_symlink(dir / "nothing", base + "-" + std::to_string(counter));

    LogCapture log;
    const std::string made = MakeMountPoint(base);
    log.Stop();
    EXPECT_TRUE(log.Contains("\"" + base + "\" and the next " + std::to_string(kMountPointNames - 1) +
                             " names are all taken; attaching at \"" + made + "\""));
    // The generated name is base, a dash and six more characters, hence seven more in length.
    ASSERT_EQ(base.size() + 7, made.size()) << made;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(0u, made.rfind(base + "-", 0)) << made;
    EXPECT_EQ(fs::directory_file, EntryType(made));
    EXPECT_TRUE(fs::is_empty(made));
    EXPECT_FALSE(fs::exists(base + "-" + std::to_string(kMountPointNames)));
    // Each attach gets a name of its own.
    const std::string second = MakeMountPoint(base);
    EXPECT_NE(made, second);
    EXPECT_EQ(fs::directory_file, EntryType(second));
}

TEST(MountPoint, MadeFolderIsTheOneTheImageIsAttachedAt)
{
    TemporaryDirectory dir;
    const std::string arguments = dir / "arguments";
    // The mount point is the fourth argument the tool receives. The steps are joined with &&, so a
    // missing folder or a link in its place makes the script exit with an error and MountDiskImage
    // fail. The listing is taken before the marker is created, so it shows the folder as it was
    // handed over.
    const HdiutilStandIn tool("[ -d \"$4\" ] && [ ! -L \"$4\" ] && ls -A \"$4\" > \"" + arguments +
                              "\" && touch \"$4/.velmora-attached\"\n");
    WriteFile(dir / "Product.dmg", "image");
    const std::string mountPoint = MakeMountPoint(dir / "updatemanager");
    ASSERT_EQ(dir / "updatemanager", mountPoint);

    EXPECT_TRUE(MountDiskImage(dir / "Product.dmg", mountPoint));
    // The tool found the folder made for it, empty.
    EXPECT_EQ("", ReadFile(arguments));
    // The marker shows that the script ran to its last step in this folder and that a successful
    // attach leaves the folder in place.
    EXPECT_TRUE(fs::exists(mountPoint + "/.velmora-attached"));
}

TEST(MountPoint, FailedAttachRemovesTheFolderMadeForIt)
{
    TemporaryDirectory dir;
    // The tool starts and fails, which exercises the clean-up after an attach that was tried.
    const HdiutilStandIn tool("exit 1\n");
    WriteFile(dir / "Product.dmg", "image");

    // Made beforehand, or made by the attach itself.
    const std::string made = MakeMountPoint(dir / "updatemanager");
    EXPECT_FALSE(MountDiskImage(dir / "Product.dmg", made));
    EXPECT_FALSE(MountDiskImage(dir / "Product.dmg", dir / "volume"));
    // Not even run: the folder made is removed all the same.
    const std::string unused = MakeMountPoint(dir / "updatemanager");
    EXPECT_FALSE(MountDiskImage(dir / "missing.dmg", unused));
    // If a failed attach had left its folder, the second MakeMountPoint would have returned a
    // counted name and the first path would still be found here.
    for (const std::string& path : {made, dir / "volume", unused})
        EXPECT_EQ(fs::file_not_found, EntryType(path)) << path;
}

// The PDF and the package in the subfolder are decoys: one has another extension, the other is not
// at the top level.
TEST(FindFileWithExtension, FirstTopLevelRegularFile)
{
    TemporaryDirectory volume;
    WriteFile(volume / "Read Me.pdf", "notes");
    WriteFile(volume / "Product.pkg", "package");
    WriteFile(volume / "Sub/Inner.pkg", "package");

    LogCapture log;
    EXPECT_EQ(volume / "Product.pkg", FindFileWithExtension(volume.Path(), "pkg"));
    log.Stop();
    // The / operator binds tighter than +, so the path is joined first and the message text is
    // then appended. The two spaces are part of the logged text.
    EXPECT_TRUE(log.Contains(volume / "Product.pkg" + " has  the extension pkg"));
}

// The extension is given without its dot, but a file named just pkg must not match.
TEST(FindFileWithExtension, IgnoresFoldersAndSubfolders)
{
    TemporaryDirectory volume;
    fs::create_directories(volume.FsPath() / "Product.pkg" / "Contents");
    WriteFile(volume / "Sub/Inner.pkg", "package");
    WriteFile(volume / "Read Me.pdf", "notes");
    WriteFile(volume / "pkg", "no dot, no match");

    LogCapture log;
    EXPECT_EQ("", FindFileWithExtension(volume.Path(), "pkg"));
    log.Stop();
    EXPECT_TRUE(log.Contains(volume / "Read Me.pdf" + " does not have  the extension pkg"));
    // The folder named like a package is skipped without a log line, unlike the PDF, which is
    // reported as not matching.
    EXPECT_FALSE(log.Contains("Product.pkg"));
}

// A missing folder gives the same empty text as a folder without a match, so callers cannot tell
// the two apart by the result.
TEST(FindFileWithExtension, MissingFolderGivesEmptyText)
{
    TemporaryDirectory dir;
    EXPECT_EQ("", FindFileWithExtension(dir / "missing", "pkg"));
}

// A folder named like an image and a missing file are both refused before any attach: the log
// never mentions one and no mount point is left.
TEST(MountDiskImage, RefusesWhatIsNotAnImageFile)
{
    TemporaryDirectory dir;
    fs::create_directory(dir.FsPath() / "folder.dmg");
    const std::string mountPoint = dir / "volume";

    LogCapture log;
    EXPECT_FALSE(MountDiskImage(dir / "folder.dmg", mountPoint));
    EXPECT_FALSE(MountDiskImage(dir / "missing.dmg", mountPoint));
    log.Stop();
    EXPECT_TRUE(log.Contains("Mounting installer."));
    EXPECT_TRUE(log.Contains("\"" + dir / "folder.dmg" + "\" is not a valid file and cannot be mounted"));
    EXPECT_TRUE(log.Contains("\"" + dir / "missing.dmg" + "\" is not a valid file and cannot be mounted"));
    EXPECT_FALSE(log.Contains("attach"));
    EXPECT_FALSE(fs::exists(mountPoint));
}

// This folder is empty too, yet it is refused, while one returned by MakeMountPoint is accepted in
// MadeFolderIsTheOneTheImageIsAttachedAt. Existing content must not be hidden under a mounted
// volume.
TEST(MountDiskImage, RefusesAMountPointThatExists)
{
    TemporaryDirectory dir;
    WriteFile(dir / "Product.dmg", "image");
    fs::create_directory(dir.FsPath() / "volume");

    LogCapture log;
    EXPECT_FALSE(MountDiskImage(dir / "Product.dmg", dir / "volume"));
    log.Stop();
    EXPECT_TRUE(log.Contains("The target directory \"" + dir / "volume" + "\" already exists "));
    EXPECT_FALSE(log.Contains("attach"));
}

TEST(UnmountDiskImage, MissingMountPointIsOnlyLogged)
{
    TemporaryDirectory dir;
    // A quote and an ampersand in the path show the quoted form of log lines.
    const std::string mountPoint = dir / "vol\"ume&1";
    LogCapture log;
    UnmountDiskImage(mountPoint);
    log.Stop();
    // Boost writes a path in quotes with & as the escape character, so the quote becomes &" and
    // the ampersand &&.
    EXPECT_TRUE(log.Contains("Cannot unmount \"" + dir / "vol&\"ume&&1" + "\" because the directory does not exist"));
}

} // namespace

namespace
{

// The expected value is the raw wait status, not the exit code: a normal exit puts its code in the
// second byte, and a fatal signal puts its number in the low bits.
struct StatusCase
{
    const char* script;
    int expected;
};

// Exit 3 gives 3 * 256 = 768, while a kill by signal 9 gives plain 9. A program that is missing,
// not executable or has an empty path gives 127 * 256, the code shells use for a command not
// found, so it reads like a normal exit with 127.
TEST(RunProgram, ReturnsTheWaitStatus)
{
    for (const StatusCase& c : {StatusCase{"exit 0", 0}, StatusCase{"exit 1", 256}, StatusCase{"exit 3", 3 * 256},
                                StatusCase{"kill -9 $$", 9}, StatusCase{"kill -15 $$", 15}})
        EXPECT_EQ(c.expected, RunProgram("/bin/sh", {"-c", c.script})) << c.script;
    TemporaryDirectory dir;
    WriteFile(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_EQ(127 * 256, RunProgram(dir / "missing", {}));
    EXPECT_EQ(127 * 256, RunProgram(dir / "not-executable", {}));
    EXPECT_EQ(127 * 256, RunProgram("", {}));
}

// Both streams end up in the log, each line tagged with the program's base name, and a last line
// without a newline is still written out.
TEST(RunProgram, OutputGoesToTheInstallLogLineByLine)
{
    LogCapture log;
    EXPECT_EQ(0, RunProgram("/bin/sh", {"-c", "echo first; echo second >&2; printf 'no newline'"}));
    log.Stop();
    // Stop is called again here for the text it returns; the capture itself already ended above.
    const std::size_t first = log.Stop().find("| sh: first\n");
    const std::size_t second = log.Stop().find("| sh: second\n");
    EXPECT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, second);
    EXPECT_LT(first, second) << "lines keep the order they were written in";
    EXPECT_TRUE(log.Contains("| sh: no newline\n"));
    EXPECT_TRUE(log.Contains(" install "));
    EXPECT_TRUE(log.Contains(" debug "));
}

// GoogleTest's capture redirects the process's descriptors 1 and 2, so it would also catch output
// that a child wrote to inherited streams.
TEST(RunProgram, OutputNeverReachesTheCallersOutput)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = RunProgram("/bin/sh", {"-c", "echo to-stdout; echo to-stderr >&2; exit 2"});
    // Both captures end before the first check, as a failure message printed during a capture
    // would be swallowed by it.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(2 * 256, status);
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
}

// A program whose pipe is full blocks in write until someone reads. If the output were read only
// after the wait, both sides would wait for each other and the test would hang.
TEST(RunProgram, MuchOutputDoesNotBlockTheProgram)
{
    // Far more than a pipe holds, on both streams, and one line far longer than a log line.
    LogCapture log;
    EXPECT_EQ(5 * 256, RunProgram("/bin/sh", {"-c", "i=0; while [ $i -lt 3000 ]; do echo \"line $i of the output\"; "
                                                    "echo \"error $i\" >&2; i=$((i+1)); done; "
                                                    "head -c 300000 /dev/zero | tr '\\0' x; echo; echo last; exit 5"}));
    log.Stop();
    EXPECT_TRUE(log.Contains("| sh: line 2999 of the output\n"));
    EXPECT_TRUE(log.Contains("| sh: error 2999\n"));
    EXPECT_TRUE(log.Contains("| sh: last\n"));
    // The run of 300000 characters is logged in pieces of at most 4096: a full piece followed by a
    // line end must appear, and 4097 in a row must not.
    EXPECT_TRUE(log.Contains("| sh: " + std::string(4096, 'x') + "\n"));
    EXPECT_FALSE(log.Contains(std::string(4097, 'x')));
}

// A background process inherits the output streams and can hold them open long after the program
// itself is gone. Waiting for end of output would then last as long as that process.
TEST(RunProgram, WaitEndsWithTheProgramNotWithWhatItLeftRunning)
{
    // How the program ends after starting the background shell, and the status that gives.
    for (const StatusCase& c : {StatusCase{"exit 0", 0}, StatusCase{"exit 4", 4 * 256}, StatusCase{"kill -9 $$", 9}})
    {
        SCOPED_TRACE(c.script);
        TemporaryDirectory dir;
        const std::string fifo = dir / "hold";
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
        // The background shell keeps the output open until the test writes to the FIFO.
        const std::string script = std::string("(read line < \"$0\"; echo \"$line\") & echo started; ") + c.script;
        // Runs on another thread so that this one can release the background shell. The fifo
        // argument after the script becomes $0 inside it.
        auto run = std::async(std::launch::async, [&] { return RunProgram("/bin/sh", {"-c", script, fifo}); });
        const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Written before any check and whether or not the wait ended in time: without it the
        // background shell would stay blocked, and a RunProgram still waiting for it would keep
        // run.get() from returning.
        std::ofstream(fifo) << "release\n";
        EXPECT_TRUE(ended) << "the wait lasted as long as the program's output stayed open";
        EXPECT_EQ(c.expected, run.get());
    }
}

} // namespace

namespace
{

// A name longer than any file system allows: examining it is an error, not "missing".
const std::string kUnexaminable = "/tmp/" + std::string(300, 'n');

// None of the three calls may throw on a path the file system rejects. Each logs the error with
// its own prefix; the two with a result also report failure through it.
TEST(DiskImageErrors, FileSystemErrorsAreCaughtAndLogged)
{
    LogCapture log;
    EXPECT_FALSE(MountDiskImage(kUnexaminable + ".dmg", "/tmp/velmora-never-mounted"));
    UnmountDiskImage(kUnexaminable);
    EXPECT_EQ("", FindFileWithExtension(kUnexaminable, "pkg"));
    log.Stop();
    EXPECT_TRUE(log.Contains("Failed to mount volume for installer: "));
    EXPECT_TRUE(log.Contains("Failed to unmount\"" + kUnexaminable + "\": "));
    EXPECT_TRUE(
        log.Contains("Error when trying to find file with extension pkg in directory \"" + kUnexaminable + "\" : "));
}

// Empty text stands for "no mount point", both for a name that is too long and for an empty one.
TEST(DiskImageErrors, MountPointErrorIsLoggedNotThrown)
{
    LogCapture log;
    EXPECT_EQ("", MakeMountPoint(kUnexaminable));
    EXPECT_EQ("", MakeMountPoint(""));
    log.Stop();
    EXPECT_TRUE(log.Contains("Cannot make the mount point \"" + kUnexaminable + "\": File name too long"));
}

} // namespace
