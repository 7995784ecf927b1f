// Unpacking over a product whose folders are file systems of their own (a tmpfs or a bind mount
// made by the test, root only): the update goes through, all or nothing, the user's files stay,
// and a killed unpack is put right by the next one. The space a refused unpack needs is named.
#include "InstallTestHelpers.h"
#include "LockedFolder.h"
#include "SmallFileSystem.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>

using namespace Velmora::UpdateManager;
using namespace InstallTest;
using Velmora::Result;
using Velmora::Test::SmallFileSystem;

namespace
{

constexpr std::uint64_t kMiB = 1024 * 1024;

std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const fs::file_status status = fs::symlink_status(it->path());
        const std::string mode = std::to_string(static_cast<int>(status.permissions()));
        std::string& line = tree[it->path().lexically_relative(root).string()];
        if (fs::is_symlink(status))
            line = "link -> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            line = "folder " + mode;
        else
            line = "file " + mode + ": " + ReadFile(it->path().string());
    }
    return tree;
}

// Staging folders of the unpack anywhere below root, on whichever file system.
std::vector<std::string> StagingFoldersBelow(const fs::path& root)
{
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        if (it->path().filename().string().rfind(kStagingPrefix, 0) == 0)
        {
            found.push_back(it->path().lexically_relative(root).string());
            it.disable_recursion_pending();
        }
    }
    return found;
}

// A bind mount of a folder of its own over at: the same file system, another mount.
class BindMount
{
public:
    BindMount(const fs::path& source, const fs::path& at) : m_at(at)
    {
        fs::create_directories(source);
        m_mounted = ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        if (m_mounted)
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    fs::path m_at;
    bool m_mounted = false;
};

enum class MountKind
{
    Tmpfs,
    Bind,
};

// Folders of the destination made mount points before the product is installed there.
struct MountCase
{
    const char* label;
    MountKind kind;
    std::vector<std::string> mounted;
};

class Mounts
{
public:
    // False, with the reason, when the folders cannot be mounted here.
    bool Make(const fs::path& destination, const fs::path& scratch, const MountCase& c, std::string& why)
    {
        if (::geteuid() != 0)
        {
            why = "mounting needs root";
            return false;
        }
        for (const std::string& folder : c.mounted)
        {
            const fs::path at = folder.empty() ? destination : destination / folder;
            fs::create_directories(at);
            bool mounted = false;
            if (c.kind == MountKind::Tmpfs)
            {
                auto& disk = m_disks.emplace_back(std::make_unique<SmallFileSystem>(64 * kMiB, at.string()));
                mounted = disk->Mounted();
                // tmpfs's root is made 0700; the product's folders are 0755.
                ::chmod(at.c_str(), 0755);
            }
            else
            {
                auto& bind = m_binds.emplace_back(
                    std::make_unique<BindMount>(scratch / ("bound-" + std::to_string(m_binds.size())), at));
                mounted = bind->Mounted();
            }
            if (!mounted)
            {
                why = "mounts are not allowed here";
                return false;
            }
        }
        return true;
    }

    ~Mounts()
    {
        // Innermost first.
        while (!m_binds.empty())
            m_binds.pop_back();
        while (!m_disks.empty())
            m_disks.pop_back();
    }

private:
    std::vector<std::unique_ptr<SmallFileSystem>> m_disks;
    std::vector<std::unique_ptr<BindMount>> m_binds;
};

// Version 1 with the user's own files, a link and a folder whose kind the release changes.
void InstallVersionOne(const fs::path& destination)
{
    WriteFile((destination / "Product/bin/product").string(), "#!/bin/sh\necho 1\n");
    fs::permissions(destination / "Product/bin/product", static_cast<fs::perms>(0755));
    WriteFile((destination / "Product/lib/libfoo.so.1.0").string(), "library 1");
    fs::create_symlink("libfoo.so.1.0", destination / "Product/lib/libfoo.so.1");
    WriteFile((destination / "Product/plugins/core.txt").string(), "core 1");
    WriteFile((destination / "Product/plugins/user.txt").string(), "the user's own plugin");
    WriteFile((destination / "Product/docs/old.txt").string(), "docs in a folder");
    WriteFile((destination / "Product/settings.ini").string(), "the user's settings");
    fs::permissions(destination / "Product/settings.ini", static_cast<fs::perms>(0600));
    WriteFile((destination / "readme.txt").string(), "readme 1");
}

// Version 2 as Info-ZIP packs it (zip -r -y): modes, links, a file where a folder was.
std::string ZipVersionTwo(const fs::path& scratch)
{
    const fs::path tree = scratch / "release";
    WriteFile((tree / "Product/bin/product").string(), "#!/bin/sh\necho 2\n");
    fs::permissions(tree / "Product/bin/product", static_cast<fs::perms>(0755));
    WriteFile((tree / "Product/lib/libfoo.so.2.0").string(), "library 2");
    fs::create_symlink("libfoo.so.2.0", tree / "Product/lib/libfoo.so.1");
    WriteFile((tree / "Product/plugins/core.txt").string(), "core 2");
    WriteFile((tree / "Product/plugins/extra/new.txt").string(), "new plugin");
    fs::permissions(tree / "Product/plugins/extra", static_cast<fs::perms>(0750));
    WriteFile((tree / "Product/docs").string(), "docs in one file");
    WriteFile((tree / "readme.txt").string(), "readme 2");
    const std::string archive = (scratch / "Product_2.0.zip").string();
    const std::string command = "cd '" + tree.string() + "' && zip -q -r -y '" + archive + "' .";
    if (std::system(command.c_str()) != 0)
        return std::string();
    return archive;
}

// What version 2 over version 1 leaves: the archive's entries over the old tree.
std::map<std::string, std::string> Overlay(const std::map<std::string, std::string>& before, const fs::path& release)
{
    auto expected = before;
    for (auto it = expected.begin(); it != expected.end();)
        it = it->first == "Product/docs" || it->first.rfind("Product/docs/", 0) == 0 ? expected.erase(it) : ++it;
    for (const auto& [path, line] : Snapshot(release))
        expected[path] = line;
    return expected;
}

const MountCase kMountCases[] = {
    {"ProductFolderIsATmpfs", MountKind::Tmpfs, {"Product"}},
    {"ProductFolderIsABindMount", MountKind::Bind, {"Product"}},
    {"SubfolderIsATmpfs", MountKind::Tmpfs, {"Product/plugins"}},
    {"NestedMounts", MountKind::Tmpfs, {"Product", "Product/lib"}},
    {"DestinationIsATmpfs", MountKind::Tmpfs, {""}},
};

class UnpackAcrossFileSystemsTest : public testing::TestWithParam<MountCase>
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!mounts.Make(destination, dir.FsPath() / "scratch", GetParam(), why))
            GTEST_SKIP() << why;
        InstallVersionOne(destination);
        archive = ZipVersionTwo(dir.FsPath() / "scratch");
        ASSERT_FALSE(archive.empty()) << "zip failed";
    }

    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    Mounts mounts;
    std::string archive;
};

TEST_P(UnpackAcrossFileSystemsTest, UpdateGoesThroughAndKeepsTheUsersFiles)
{
    const auto expected = Overlay(Snapshot(destination), dir.FsPath() / "scratch/release");

    LogCapture log;
    const Result unpacked = UnpackArchive(archive, destination.string());
    log.Stop();

    ASSERT_TRUE(unpacked) << unpacked.reason;
    EXPECT_EQ(expected, Snapshot(destination));
    EXPECT_EQ("the user's own plugin", ReadFile((destination / "Product/plugins/user.txt").string()));
    EXPECT_EQ("libfoo.so.2.0", fs::read_symlink(destination / "Product/lib/libfoo.so.1").string());
    EXPECT_TRUE(StagingFoldersBelow(destination).empty());
}

// A later entry fails its checksum, or cannot take its place: nothing changes on any of the
// file systems.
TEST_P(UnpackAcrossFileSystemsTest, FailureLeavesEveryFileSystemAsItWas)
{
    const auto before = Snapshot(destination);
    std::string bytes = ReadFile(archive);
    const std::size_t at = bytes.find("readme 2");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 8, "readme 3");
    const std::string corrupt = (dir.FsPath() / "corrupt.zip").string();
    WriteFile(corrupt, bytes);

    EXPECT_FALSE(UnpackArchive(corrupt, destination.string()));
    EXPECT_EQ(before, Snapshot(destination));
    EXPECT_TRUE(StagingFoldersBelow(destination).empty());

    // The product's entries take their places (sorted first) before readme.txt, where a folder
    // of the user's now stands: made immutable, it cannot go aside.
    fs::remove(destination / "readme.txt");
    WriteFile((destination / "readme.txt/mine.txt").string(), "in the way");
    Velmora::Test::LockedFolder locked((destination / "readme.txt").string());
    if (!locked.Locked())
        GTEST_SKIP() << "this file system cannot keep root from changing a folder";
    const auto blocked = Snapshot(destination);
    LogCapture log;
    const Result failed = UnpackArchive(archive, destination.string());
    log.Stop();
    EXPECT_FALSE(failed);
    EXPECT_NE(failed.reason.find("readme.txt\" aside"), std::string::npos) << failed.reason;
    EXPECT_EQ(blocked, Snapshot(destination)) << failed.reason;
    EXPECT_TRUE(StagingFoldersBelow(destination).empty());
}

INSTANTIATE_TEST_SUITE_P(Mounts, UnpackAcrossFileSystemsTest, testing::ValuesIn(kMountCases),
                         [](const testing::TestParamInfo<MountCase>& info) { return std::string(info.param.label); });

// Whether the moves into place of an unpack into destination have begun: the journal is in the
// staging folder at its top.
bool MovesHaveBegun(const fs::path& destination)
{
    for (fs::directory_iterator it(destination), end; it != end; ++it)
    {
        if (it->path().filename().string().rfind(kStagingPrefix, 0) == 0 && fs::exists(it->path() / "journal"))
            return true;
    }
    return false;
}

// Killed at points spread over its moves, an unpack onto a product of its own file system is put
// right by the next unpack: the old tree or the new one, never a mix, no staging folder left.
TEST(UnpackAcrossFileSystems, KilledUnpackIsPutRightByTheNext)
{
    TemporaryDirectory dir;
    const fs::path scratch = dir.FsPath() / "scratch";
    const fs::path release = scratch / "release";
    for (int i = 0; i < 1500; ++i)
        WriteFile((release / "Product/res" / std::to_string(i % 30) / std::to_string(i)).string(),
                  "resource " + std::to_string(i));
    const std::string archive = ZipVersionTwo(scratch);
    ASSERT_FALSE(archive.empty());
    const std::string marker = (dir.FsPath() / "marker.zip").string();
    WriteZip(marker, {{"marker.txt", "m"}});

    constexpr int kPoints = 12;
    int old = 0;
    int complete = 0;
    std::chrono::microseconds moves{0};
    std::map<std::string, std::string> oldTree;
    std::map<std::string, std::string> newTree;
    for (int point = -1; point < kPoints; ++point)
    {
        SCOPED_TRACE("killed at point " + std::to_string(point));
        const fs::path destination = dir.FsPath() / ("run-" + std::to_string(point));
        Mounts mounts;
        std::string why;
        if (!mounts.Make(destination, scratch / ("mounts-" + std::to_string(point)),
                         MountCase{"", MountKind::Tmpfs, {"Product", "Product/res"}}, why))
            GTEST_SKIP() << why;
        InstallVersionOne(destination);
        // Each of these is replaced on its own: the moves take a while.
        for (int i = 0; i < 1500; i += 2)
            WriteFile((destination / "Product/res" / std::to_string(i % 30) / std::to_string(i)).string(), "old");
        if (point < 0)
            oldTree = Snapshot(destination);

        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(UnpackArchive(archive, destination.string()) ? 0 : 1);
        bool ended = false;
        WaitFor([&] {
            ended = ::waitpid(child, nullptr, WNOHANG) == child;
            return ended || MovesHaveBegun(destination);
        });
        const auto begun = std::chrono::steady_clock::now();
        if (point < 0)
        {
            // The reference run: how long the moves last.
            WaitFor([&] { return ended || !MovesHaveBegun(destination); });
            moves = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
            if (!ended)
                ::waitpid(child, nullptr, 0);
            newTree = Snapshot(destination);
            ASSERT_NE(oldTree, newTree);
            continue;
        }
        if (!ended)
        {
            std::this_thread::sleep_for(moves * point / (kPoints - 3));
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }

        ASSERT_TRUE(UnpackArchive(marker, destination.string()));
        fs::remove(destination / "marker.txt");
        const auto tree = Snapshot(destination);
        EXPECT_TRUE(tree == oldTree || tree == newTree) << "a mix";
        old += tree == oldTree;
        complete += tree == newTree;
        EXPECT_TRUE(StagingFoldersBelow(destination).empty());
    }
    std::cout << "kill sweep across mounts: " << kPoints << " points over " << moves.count() << " us of moves: " << old
              << " old, " << complete << " new" << std::endl;
}

// The id of a process that has ended.
pid_t EndedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// What a run killed mid-unpack left: its first staging folder names a second one (in places),
// and its journal says which of them holds what was put aside.
struct LeftOver
{
    const char* label;
    std::string places;
    std::string journal;
    // Whether the next unpack puts it right (otherwise it leaves everything alone).
    bool ours;
};

TEST(UnpackAcrossFileSystems, KilledRunsStagingFoldersOnOtherMountsArePutRight)
{
    const auto fields = [](std::initializer_list<std::string> parts) {
        std::string text;
        for (const std::string& part : parts)
            text += part + '\0';
        return text;
    };
    const LeftOver cases[] = {
        {"PutAsideOnTheProductsMount", fields({"Product"}),
         fields({"A", "", "top.txt", "R", "1:0", "Product/bin/app", "A", "", "Product/new.txt"}), true},
        {"CutShort", fields({"Product"}), fields({"R", "1:0", "Product/bin/app"}) + "A\0\0Prod", true},
        {"PlaceLeadsOutside", fields({"../victim"}), fields({"R", "1:0", "Product/bin/app"}), false},
        {"PlaceIsALink", fields({"Product/link"}), fields({"R", "1:0", "Product/bin/app"}), false},
        {"UnknownStaging", fields({"Product"}), fields({"R", "2:0", "Product/bin/app"}), false},
        {"StagingOnAnAddedEntry", fields({"Product"}), fields({"A", "1:", "Product/new.txt"}), false},
    };
    for (const LeftOver& c : cases)
    {
        SCOPED_TRACE(c.label);
        TemporaryDirectory dir;
        const fs::path destination = dir.FsPath() / "Applications";
        const std::string name = std::string(kStagingPrefix) + std::to_string(EndedProcess()) + "-0a1b2c3d";
        const fs::path first = destination / name;
        const fs::path second = destination / "Product" / name;
        WriteFile((first / "places").string(), c.places);
        WriteFile((first / "journal").string(), c.journal);
        WriteFile((first / "fresh/top.txt").string(), "new top");
        // The killed run had moved the old app aside on the product's mount and the new one in.
        WriteFile((second / "aside/0").string(), "old app");
        WriteFile((second / "fresh/Product/other.txt").string(), "unpacked");
        WriteFile((destination / "Product/bin/app").string(), "new app");
        WriteFile((destination / "Product/new.txt").string(), "added");
        WriteFile((destination / "Product/user.txt").string(), "the user's own");
        WriteFile((destination / "top.txt").string(), "new top");
        WriteFile((dir.FsPath() / "victim" / name / "aside/0").string(), "not ours");
        fs::create_symlink("..", destination / "Product/link");
        const std::string archive = dir / "Other.zip";
        WriteZip(archive, {{"other.txt", "other"}});
        const auto before = Snapshot(dir.FsPath());

        LogCapture log;
        ASSERT_TRUE(UnpackArchive(archive, destination.string()));
        log.Stop();
        fs::remove(destination / "other.txt");

        if (!c.ours)
        {
            EXPECT_EQ(before, Snapshot(dir.FsPath()));
            continue;
        }
        EXPECT_EQ("old app", ReadFile((destination / "Product/bin/app").string()));
        EXPECT_EQ("the user's own", ReadFile((destination / "Product/user.txt").string()));
        const bool whole = c.journal.find("Product/new.txt") != std::string::npos;
        EXPECT_EQ(!whole, fs::exists(destination / "Product/new.txt"));
        EXPECT_EQ(!whole, fs::exists(destination / "top.txt"));
        EXPECT_FALSE(fs::exists(first));
        EXPECT_FALSE(fs::exists(second));
        EXPECT_EQ("not ours", ReadFile((dir.FsPath() / "victim" / name / "aside/0").string()));
    }
}

// On a small file system of its own the product cannot take a release that leaves less than the
// margin free: the reason names what is needed, the margin in it, and what is free, in units.
TEST(UnpackAcrossFileSystems, RefusalForSpaceNamesTheNeedAndTheMargin)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    fs::create_directories(destination / "Product");
    SmallFileSystem disk(18 * kMiB, (destination / "Product").string());
    if (!disk.Mounted())
        GTEST_SKIP() << "mounts are not allowed here";
    WriteFile((destination / "Product/user.txt").string(), "the user's own");
    const std::string archive = dir / "Product.zip";
    WriteZip(archive, {{"Product/data.bin", Velmora::Test::PatternBytes(3 * kMiB, 3)}, {"top.txt", "top"}});
    const auto before = Snapshot(destination);

    LogCapture log;
    const Result unpacked = UnpackArchive(archive, destination.string());
    log.Stop();

    ASSERT_FALSE(unpacked);
    EXPECT_EQ(before, Snapshot(destination));
    const std::string& reason = unpacked.reason;
    EXPECT_NE(reason.find((destination / "Product").string()), std::string::npos) << reason;
    EXPECT_NE(reason.find("needs 19.1 MiB"), std::string::npos) << reason;
    EXPECT_NE(reason.find("a margin of 16.0 MiB"), std::string::npos) << reason;
    EXPECT_NE(reason.find(" MiB are free"), std::string::npos) << reason;
    EXPECT_EQ(reason.find(" bytes free"), std::string::npos) << reason;
}

TEST(UnpackArchive, SpaceIsDescribedInUnitsAUserReads)
{
    struct Case
    {
        std::uint64_t bytes;
        bool roundUp;
        const char* text;
    };
    const Case cases[] = {
        {0, false, "0 bytes"},
        {1023, false, "1023 bytes"},
        {1024, false, "1.0 KiB"},
        {1536, true, "1.5 KiB"},
        {16 * kMiB, false, "16.0 MiB"},
        // Needs round up, what is free down: never "needs 16.0, 16.0 are free".
        {16 * kMiB + 1, true, "16.1 MiB"},
        {16 * kMiB + kMiB / 10 - 1, false, "16.0 MiB"},
        {3ull << 30, false, "3.0 GiB"},
        {(5ull << 40) + 1, true, "5.1 TiB"},
        {UINT64_MAX, false, "16777215.9 TiB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, DescribeSpace(c.bytes, c.roundUp)) << c.bytes;
}

} // namespace
