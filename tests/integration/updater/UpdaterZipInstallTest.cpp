// The updater binary installing zips made by real tools (Info-ZIP's zip -r -y; Python's zipfile
// streamed, so with data descriptors): the product it leaves runs from the unpacked folder
// with its modes and library links, the user's own files stay, and archives that would write
// outside the product or through a link fail with every file as it was. Killed during the
// install, the next run finds the old product and brings the new one whole.
#include "TreeSnapshot.h"
#include "UpdaterRunFixture.h"

#include "LockedFolder.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

using Velmora::Test::Snapshot;
using Velmora::Test::WriteWithMode;

namespace
{

// Writes an archive of the tree below folder (its entries named from there) to archive.
using ArchiveMaker = std::function<std::string(const fs::path& folder, const fs::path& archive)>;

const char* const kPythonZip = R"(
import os, stat, sys, zipfile
root = sys.argv[1]
# Written to a pipe, so that every entry carries a data descriptor.
with zipfile.ZipFile(sys.stdout.buffer, "w", zipfile.ZIP_DEFLATED) as archive:
    for folder, folders, files in os.walk(root):
        folders.sort()
        for name in sorted(folders + files):
            path = os.path.join(folder, name)
            entry = os.path.relpath(path, root)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                info = zipfile.ZipInfo(entry)
                info.create_system = 3
                info.external_attr = (mode & 0xFFFF) << 16
                archive.writestr(info, os.readlink(path))
            else:
                archive.write(path, entry)
)";

std::string Shell(const std::string& command)
{
    ChildProcess shell;
    if (!shell.Start("/bin/sh", {"-c", command}, {}))
        return "cannot start /bin/sh";
    const ChildResult result = shell.Wait(runTimeoutSeconds);
    return result.finished && result.exitStatus == 0 ? std::string() : command + ": " + result.out + result.err;
}

std::string Quote(const fs::path& path)
{
    return "'" + path.string() + "'";
}

struct Maker
{
    const char* label;
    ArchiveMaker make;
};

const Maker kMakers[] = {
    {"InfoZip",
     [](const fs::path& folder, const fs::path& archive) {
         return Shell("cd " + Quote(folder) + " && zip -q -r -y " + Quote(archive) + " .");
     }},
    {"PythonZipfileStreamed",
     [](const fs::path& folder, const fs::path& archive) {
         return Shell("python3 -c '" + std::string(kPythonZip) + "' " + Quote(folder) + " | cat > " + Quote(archive));
     }},
};

bool HasStagingFolder(const fs::path& folder)
{
    for (const auto& entry : fs::directory_iterator(folder))
    {
        if (entry.path().filename().string().rfind(".velmora-unpack-", 0) == 0)
            return true;
    }
    return false;
}

class UpdaterZipInstallTest : public UpdaterRunTest
{
protected:
    void SetUp() override
    {
        UpdaterRunTest::SetUp();
        installed = working / "Hon";
    }

    // Version 2 as its maker builds it: the program, a shared library with its links, a
    // plugin, and two paths whose kind changes (a folder becomes a file, a file a folder).
    fs::path ReleaseTree()
    {
        const fs::path tree = directory / "release";
        fs::create_directories(tree / "Hon/bin");
        fs::copy_file(Product(), tree / "Hon/bin/product");
        fs::permissions(tree / "Hon/bin/product", fs::perms(0755));
        WriteWithMode(tree / "Hon/lib/libfoo.so.1.2.3", "version 2 of the library");
        fs::create_symlink("libfoo.so.1.2.3", tree / "Hon/lib/libfoo.so.1");
        fs::create_symlink("libfoo.so.1", tree / "Hon/lib/libfoo.so");
        WriteWithMode(tree / "Hon/plugins/core.txt", "core plugin 2");
        WriteWithMode(tree / "Hon/docs", "the docs, now one file");
        WriteWithMode(tree / "Hon/data/table.txt", "data, now in a folder");
        return tree;
    }

    // Version 1 as the user has it: an older program, the user's own files among the product's.
    void InstallVersionOne()
    {
        fs::create_directories(working);
        fs::permissions(working, fs::perms::owner_all);
        // Records how it was started, as version 2 does.
        WriteWithMode(installed / "bin/product", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$VELMORA_TEST_RECORD\"\n",
                      fs::perms(0755));
        WriteWithMode(installed / "lib/libfoo.so.1.0.0", "version 1 of the library");
        fs::create_symlink("libfoo.so.1.0.0", installed / "lib/libfoo.so.1");
        WriteWithMode(installed / "plugins/core.txt", "core plugin 1");
        WriteWithMode(installed / "plugins/user.txt", "the user's own plugin");
        WriteWithMode(installed / "docs/old.txt", "the docs, in a folder");
        WriteWithMode(installed / "data", "data, in one file");
        WriteWithMode(installed / "settings.ini", "the user's settings", fs::perms(0600));
    }

    void PublishArchive(const fs::path& archive)
    {
        Publish("hon", "Hon_2.0.zip", ReadFile(archive));
        StartServer();
    }

    std::vector<std::string> ProductCommand() const
    {
        return {"--product-sku", "hon", "--server", serverUrl, "--", (installed / "bin/product").string(), "after"};
    }

    // Runs the updater until its install failed (the window then waits for the user) and ends it.
    std::string RunUntilTheInstallFails()
    {
        ChildProcess updater;
        auto environment = Environment();
        environment["VELMORA_LOG"] = "install:error";
        EXPECT_TRUE(updater.Start(VELMORA_UPDATER_PATH, ProductCommand(), environment));
        const bool failed = WaitUntil(
            [&] { return updater.Output().find("Error during install") != std::string::npos || !updater.Running(); },
            runTimeoutSeconds);
        const std::string output = updater.Output();
        updater.Kill();
        EXPECT_TRUE(failed) << "the install neither failed nor ended";
        return output;
    }

    // The product, unpacked over by its zips: in the working folder, where a zip is unpacked.
    fs::path installed;
};

class UpdaterZipMakerTest : public UpdaterZipInstallTest, public ::testing::WithParamInterface<Maker>
{
};

TEST_P(UpdaterZipMakerTest, UpdatedProductRunsAndKeepsTheUsersFiles)
{
    const fs::path archive = directory / "Hon_2.0.zip";
    const fs::path release = ReleaseTree();
    ASSERT_EQ("", GetParam().make(release, archive));
    InstallVersionOne();
    PublishArchive(archive);

    const ChildResult result = RunUpdater(ProductCommand());

    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    // The program of version 2, run from the unpacked folder, is what was started again.
    ASSERT_TRUE(Relaunched()) << result.err;
    EXPECT_EQ(RelaunchedWith(), (std::vector<std::string>{Quoted((installed / "bin/product").string()), "\"after\""}));
    EXPECT_EQ(fs::perms(0755), fs::status(installed / "bin/product").permissions());
    EXPECT_EQ(ReadFile(Product()), ReadFile(installed / "bin/product"));
    // Links are links; the old library they replaced a link to stays.
    ASSERT_TRUE(fs::is_symlink(installed / "lib/libfoo.so.1"));
    EXPECT_EQ("libfoo.so.1.2.3", fs::read_symlink(installed / "lib/libfoo.so.1").string());
    EXPECT_EQ("version 2 of the library", ReadFile(installed / "lib/libfoo.so"));
    EXPECT_EQ("version 1 of the library", ReadFile(installed / "lib/libfoo.so.1.0.0"));
    // The user's files stay as they were, beside the replaced ones.
    EXPECT_EQ("the user's own plugin", ReadFile(installed / "plugins/user.txt"));
    EXPECT_EQ("core plugin 2", ReadFile(installed / "plugins/core.txt"));
    EXPECT_EQ("the user's settings", ReadFile(installed / "settings.ini"));
    EXPECT_EQ(fs::perms(0600), fs::status(installed / "settings.ini").permissions());
    // The archive's kind wins where it differs.
    EXPECT_EQ("the docs, now one file", ReadFile(installed / "docs"));
    EXPECT_EQ("data, now in a folder", ReadFile(installed / "data/table.txt"));
    EXPECT_FALSE(HasStagingFolder(working));
}

INSTANTIATE_TEST_SUITE_P(Makers, UpdaterZipMakerTest, ::testing::ValuesIn(kMakers),
                         [](const ::testing::TestParamInfo<Maker>& info) { return std::string(info.param.label); });

// What a refused archive holds beside a good version 2, and what stands in its way.
struct RefusedArchive
{
    const char* label;
    // Adds to the release tree, or writes the whole archive itself (Python) when it needs
    // entries that no tree can give.
    std::function<void(const fs::path& tree)> change;
    std::function<std::string(const fs::path& tree, const fs::path& archive)> make;
    // Changes the installed product before the run.
    std::function<void(const fs::path& installed)> prepare;
    const char* reason;
};

std::string ZipTree(const fs::path& tree, const fs::path& archive)
{
    return kMakers[0].make(tree, archive);
}

// Python writes two entries after the tree: a link and a file below that link's name.
std::string ZipWithEntryUnderALink(const fs::path& tree, const fs::path& archive)
{
    if (const std::string failed = ZipTree(tree, archive); !failed.empty())
        return failed;
    return Shell("python3 -c 'import sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], \"a\") as z:\n"
                 "    info = zipfile.ZipInfo(\"Hon/frameworks\")\n"
                 "    info.create_system = 3\n"
                 "    info.external_attr = 0o120777 << 16\n"
                 "    z.writestr(info, \"lib\")\n"
                 "    z.writestr(\"Hon/frameworks/evil.so\", \"x\")\n' " +
                 Quote(archive));
}

std::string ZipWithEntryUnderAnInstalledLink(const fs::path& tree, const fs::path& archive)
{
    WriteWithMode(tree / "Hon/current/evil.so", "x");
    return ZipTree(tree, archive);
}

class UpdaterZipRefusedTest : public UpdaterZipInstallTest, public ::testing::WithParamInterface<RefusedArchive>
{
};

TEST_P(UpdaterZipRefusedTest, InstallFailsWithEveryFileAsItWas)
{
    const RefusedArchive& param = GetParam();
    const fs::path archive = directory / "Hon_2.0.zip";
    const fs::path release = ReleaseTree();
    if (param.change)
        param.change(release);
    ASSERT_EQ("", param.make(release, archive));
    InstallVersionOne();
    std::unique_ptr<Velmora::Test::LockedFolder> locked;
    if (param.prepare)
        param.prepare(installed);
    if (std::string(param.label) == "ReplacedEntryInALockedFolder")
    {
        locked = std::make_unique<Velmora::Test::LockedFolder>((installed / "plugins").string());
        if (!locked->Locked())
            GTEST_SKIP() << "this file system cannot keep root from changing a folder";
    }
    const auto before = Snapshot(installed);
    PublishArchive(archive);

    const std::string output = RunUntilTheInstallFails();

    EXPECT_NE(output.find(param.reason), std::string::npos) << output;
    EXPECT_EQ(before, Snapshot(installed));
    EXPECT_FALSE(HasStagingFolder(working));
    EXPECT_FALSE(Relaunched());
}

INSTANTIATE_TEST_SUITE_P(
    Archives, UpdaterZipRefusedTest,
    ::testing::Values(
        RefusedArchive{"LinkLeadingOut",
                       [](const fs::path& tree) { fs::create_symlink("../../..", tree / "Hon/lib/up"); }, ZipTree,
                       nullptr, "\"Hon/lib/up\" is a link to \"../../..\", which leads outside"},
        RefusedArchive{"AbsoluteLink",
                       [](const fs::path& tree) { fs::create_symlink("/etc/passwd", tree / "Hon/lib/passwd"); },
                       ZipTree, nullptr, "\"Hon/lib/passwd\" is a link to \"/etc/passwd\", which leads outside"},
        RefusedArchive{"EntryUnderALinkOfTheArchive", nullptr, ZipWithEntryUnderALink, nullptr,
                       "\"Hon/frameworks/evil.so\" would be written through the link \"Hon/frameworks\""},
        RefusedArchive{"EntryUnderALinkOfTheProduct", nullptr, ZipWithEntryUnderAnInstalledLink,
                       [](const fs::path& installed) { fs::create_symlink("plugins", installed / "current"); },
                       "\"Hon/current\" would be written through the link"},
        // The last of plugins/ cannot go aside: what went before is put back.
        RefusedArchive{"ReplacedEntryInALockedFolder", nullptr, ZipTree, nullptr, "/Hon/plugins/core.txt\" aside: "}),
    [](const ::testing::TestParamInfo<RefusedArchive>& info) { return std::string(info.param.label); });

// Killed at points spread over its install, the updater's next run puts back what the killed
// one had moved before it looks at the product: it then installs version 2 whole and starts it,
// or, when that download fails, starts version 1 exactly as it was. Nothing of either run is
// left over.
TEST_F(UpdaterZipInstallTest, KilledInstallIsPutRightByTheNextRun)
{
    const fs::path release = ReleaseTree();
    for (int i = 0; i < 2000; ++i)
        WriteWithMode(release / "Hon/res" / std::to_string(i % 40) / std::to_string(i),
                      "resource " + std::to_string(i));
    const fs::path archive = directory / "Hon_2.0.zip";
    ASSERT_EQ("", ZipTree(release, archive));
    const std::string bytes = ReadFile(archive);
    PublishArchive(archive);

    // The tree a whole run leaves, and how long its install lasts from the moment the
    // archive's entries start to take their places (the staging folder's journal appears)
    // until they all have (it goes).
    InstallVersionOne();
    const auto versionOne = Snapshot(installed);
    ChildProcess first;
    ASSERT_TRUE(first.Start(VELMORA_UPDATER_PATH, ProductCommand(), Environment()));
    ASSERT_TRUE(PollClosely([&] { return JournalPresent(working) || !first.Running(); }));
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(PollClosely([&] { return !JournalPresent(working); }));
    const auto moves = std::chrono::steady_clock::now() - begun;
    ASSERT_EQ(first.Wait(runTimeoutSeconds).exitStatus, 0);
    const auto whole = Snapshot(installed);

    constexpr int kPoints = 10;
    for (int point = 0; point < kPoints; ++point)
    {
        SCOPED_TRACE("killed at point " + std::to_string(point));
        fs::remove_all(working);
        fs::remove(directory / "record.txt");
        InstallVersionOne();
        Publish("hon", "Hon_2.0.zip", bytes);
        ChildProcess killed;
        ASSERT_TRUE(killed.Start(VELMORA_UPDATER_PATH, ProductCommand(), Environment()));
        ASSERT_TRUE(PollClosely([&] { return JournalPresent(working) || !killed.Running(); }));
        std::this_thread::sleep_for(moves * point / kPoints);
        ::kill(killed.Pid(), SIGKILL);
        killed.Wait(runTimeoutSeconds);

        // Every other time the next run's download fails (another release, whose file is
        // missing): it starts the product it finds.
        const bool downloadFails = point % 2 == 1;
        if (downloadFails)
            Publish("hon", "", "another release", Md5("another release"));
        fs::remove(directory / "record.txt");
        ChildProcess updater;
        auto environment = Environment();
        environment["VELMORA_LOG"] = "install:info,update_manager:info";
        ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, ProductCommand(), environment));
        const ChildResult next = updater.Wait(runTimeoutSeconds);
        updater.Kill();
        EXPECT_EQ(next.exitStatus, 0) << next.out << next.err;
        ASSERT_TRUE(Relaunched());
        EXPECT_EQ(downloadFails, RelaunchedWith().back() == "--disable-auto-update") << RelaunchedWith().back();
        // A kill after the last move leaves version 2 whole; before it, nothing of it.
        const auto tree = Snapshot(installed);
        if (downloadFails)
            EXPECT_TRUE(tree == versionOne || tree == whole) << "a mix of versions 1 and 2";
        else
            EXPECT_EQ(whole, tree);
        EXPECT_FALSE(HasStagingFolder(working));
    }
}

} // namespace
