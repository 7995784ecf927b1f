// Unpacking a zip release all or nothing: archives that fail in any entry, or that could not fit,
// leave the destination exactly as it was; a good one replaces the entries it brings.
#include "InstallTestHelpers.h"
#include "LockedFolder.h"

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <streambuf>

using namespace Velmora::UpdateManager;
using namespace InstallTest;

namespace
{

constexpr std::uint64_t kMiB = 1024 * 1024;

// Every entry below root with its kind, mode (unless left out) and content or link target: two
// equal snapshots mean the tree is byte for byte the same.
std::map<std::string, std::string> Snapshot(const fs::path& root, bool withModes = true)
{
    std::map<std::string, std::string> tree;
    if (!fs::exists(fs::symlink_status(root)))
        return tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const fs::file_status status = fs::symlink_status(it->path());
        const std::string mode = withModes ? std::to_string(static_cast<int>(status.permissions())) : "";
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

// Staging folders of the unpack left in folder.
std::vector<std::string> StagingFolders(const fs::path& folder)
{
    std::vector<std::string> found;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
    {
        const std::string name = it->path().filename().string();
        if (name.rfind(kStagingPrefix, 0) == 0)
            found.push_back(name);
    }
    return found;
}

// A product installed in destination, as the failing archives find it.
void InstallOldProduct(const fs::path& destination)
{
    WriteFile((destination / "Product.app/Contents/Info.txt").string(), "version 1");
    WriteFile((destination / "Product.app/Contents/Old.txt").string(), "only in version 1");
    WriteFile((destination / "a.txt").string(), "old a");
    WriteFile((destination / "ro/old.txt").string(), "old");
    fs::create_symlink("Product.app", destination / "Current");
}

// A zip of folder's contents made with POCO's compressor, as a publisher's tool would.
void CompressFolder(const std::string& zipPath, const fs::path& folder)
{
    std::ofstream out(zipPath, std::ios::binary);
    Poco::Zip::Compress compress(out, true);
    compress.addRecursive(Poco::Path::forDirectory(folder.string()), Poco::Zip::ZipCommon::CL_NORMAL, true);
    compress.close();
}

// size zero bytes, without holding them anywhere.
class Zeros : public std::streambuf
{
public:
    explicit Zeros(std::uint64_t size) : m_left(size) {}

protected:
    int_type underflow() override
    {
        if (m_left == 0)
            return traits_type::eof();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, sizeof(m_block)));
        m_left -= n;
        setg(m_block, m_block, m_block + n);
        return traits_type::to_int_type(m_block[0]);
    }

private:
    std::uint64_t m_left;
    char m_block[65536] = {};
};

// An archive of one entry holding size zero bytes, deflated to almost nothing.
void WriteZeroBomb(const std::string& zipPath, const std::string& entryName, std::uint64_t size)
{
    std::ofstream out(zipPath, std::ios::binary);
    Poco::Zip::Compress compress(out, true);
    Zeros zeros(size);
    std::istream in(&zeros);
    compress.addFile(in, Poco::DateTime(), Poco::Path(entryName));
    compress.close();
}

// Changes the first copy of from in the file into to (same length): the entry's bytes no longer
// match the checksum its headers give.
void Corrupt(const std::string& path, const std::string& from, const std::string& to)
{
    std::string bytes = ReadFile(path);
    const std::size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), to);
    ASSERT_TRUE(WriteFile(path, bytes));
}

// Files cannot grow beyond limit bytes while it lives: writes past it fail as on a full disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // Failing writes, not a signal that ends the test program.
        m_savedHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::signal(SIGXFSZ, m_savedHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    sighandler_t m_savedHandler = SIG_DFL;
};

// What the failing archives below that many threads unpack hold: count small files with
// distinct contents ("content of file N").
std::vector<ZipEntry> ManyFiles(int count)
{
    std::vector<ZipEntry> entries;
    for (int n = 0; n < count; ++n)
        entries.push_back(
            {"Product.app/Contents/file" + std::to_string(n) + ".txt", "content of file " + std::to_string(n)});
    return entries;
}

// What stands in the way of a failing unpack besides its archive.
enum class Obstacle
{
    None,
    LockedSubfolder, // ro/ of the destination cannot be changed
    LockedDestination,
    LittleFreeSpace,
    FullDisk,
};

struct FailingArchive
{
    const char* label;
    Obstacle obstacle;
    // Writes the archive to the path given.
    std::function<void(const std::string&)> make;
    // What the log says about the failure.
    const char* reason;
};

class FailingUnpackTest : public testing::TestWithParam<FailingArchive>
{
};

TEST_P(FailingUnpackTest, DestinationStaysAsItWas)
{
    const FailingArchive& param = GetParam();
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    InstallOldProduct(destination);
    const std::string archive = dir / "Product.zip";
    param.make(archive);

    std::unique_ptr<Velmora::Test::LockedFolder> locked;
    if (param.obstacle == Obstacle::LockedSubfolder || param.obstacle == Obstacle::LockedDestination)
    {
        const fs::path folder = param.obstacle == Obstacle::LockedSubfolder ? destination / "ro" : destination;
        locked = std::make_unique<Velmora::Test::LockedFolder>(folder.string());
        if (!locked->Locked())
            GTEST_SKIP() << "this file system cannot keep root from changing a folder";
    }
    FreeSpaceQuery freeSpace;
    if (param.obstacle == Obstacle::LittleFreeSpace)
        freeSpace = [](const std::string&) { return 8 * kMiB; };
    const auto before = Snapshot(destination);

    LogCapture log;
    bool unpacked = true;
    {
        std::unique_ptr<FileSizeLimit> limit;
        if (param.obstacle == Obstacle::FullDisk)
            limit = std::make_unique<FileSizeLimit>(kMiB);
        unpacked = UnpackArchive(archive, destination.string(), freeSpace).ok;
    }
    log.Stop();

    EXPECT_FALSE(unpacked);
    EXPECT_EQ(before, Snapshot(destination)) << log.Stop();
    EXPECT_TRUE(StagingFolders(destination).empty()) << "the staging folder is removed after a failure";
    EXPECT_NE(log.Stop().find(param.reason), std::string::npos) << log.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Archives, FailingUnpackTest,
    testing::Values(
        // a.txt is moved into place first; ro/new.txt then cannot be added, so a.txt goes back.
        FailingArchive{"entryIntoALockedFolder", Obstacle::LockedSubfolder,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"}, {"ro/new.txt", "new"}});
                       },
                       "Cannot move the unpacked \"ro/new.txt\""},
        FailingArchive{"replacingInALockedFolder", Obstacle::LockedSubfolder,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"}, {"ro/old.txt", "new"}});
                       },
                       "/ro/old.txt\" aside: "},
        FailingArchive{"lockedDestination", Obstacle::LockedDestination,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"Product.app/Contents/Info.txt", "version 2"}});
                       },
                       "Cannot make a folder to unpack into"},
        // Extracted in pieces by several threads: the pieces' checksums joined must fail.
        FailingArchive{"wrongChecksumInTheLastPieceOfALargeEntry", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"},
                                          {"Product.app/Contents/Data.bin",
                                           Velmora::Test::PatternBytes(40 * kMiB) + "the last bytes"}});
                           Corrupt(zip, "the last bytes", "the last bytez");
                       },
                       "\"Product.app/Contents/Data.bin\": CRC mismatch"},
        // One thread's failure is the whole unpack's, with that entry's reason.
        FailingArchive{"oneDamagedEntryAmongMany", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, ManyFiles(64));
                           Corrupt(zip, "content of file 37", "content of file 73");
                       },
                       "\"Product.app/Contents/file37.txt\": CRC mismatch"},
        FailingArchive{"wrongChecksum", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"}, {"Product.app/Contents/Info.txt", "version 2"}});
                           Corrupt(zip, "version 2", "version 3");
                       },
                       "CRC mismatch"},
        FailingArchive{"fileThenFolderOfOneName", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"},
                                          {"Product.app", "a file"},
                                          {"Product.app/Contents/Info.txt", "version 2"}});
                       },
                       "\"Product.app\" is a file and a folder at once"},
        FailingArchive{
            "folderThenFileOfOneName", Obstacle::None,
            [](const std::string& zip) {
                WriteZip(zip, {{"Product.app/Contents/Info.txt", "version 2"}, {"Product.app/Contents", "a file"}});
            },
            "\"Product.app/Contents\" is a file and a folder at once"},
        FailingArchive{"folderEntryOverAFile", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"Product.app", "a file"}, {"Product.app/", ""}});
                       },
                       "\"Product.app\" appears twice in the archive"},
        FailingArchive{"sameFileTwice", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"}, {"./a.txt", "other a"}});
                       },
                       "\"a.txt\" appears twice in the archive"},
        FailingArchive{"localNameDiffers", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a", false, 0, true, "../a.txt"}});
                       },
                       "\"a.txt\" is named or packed differently in its local header"},
        FailingArchive{
            "entryThroughASymlinkEntry", Obstacle::None,
            [](const std::string& zip) {
                WriteZip(zip, {{"Product.app/Frameworks", "Contents", true}, {"Product.app/Frameworks/evil.txt", "x"}});
            },
            "\"Product.app/Frameworks/evil.txt\" would be written through the link \"Product.app/Frameworks\""},
        FailingArchive{"entryThroughALinkOfTheDestination", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"}, {"Current/Contents/Info.txt", "version 2"}});
                       },
                       "\"Current\" would be written through the link"},
        FailingArchive{"linkLeadingOut", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"}, {"Product.app/lib.so", "../../lib.so", true}});
                       },
                       "\"Product.app/lib.so\" is a link to \"../../lib.so\", which leads outside"},
        FailingArchive{"absoluteLink", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"}, {"passwd", "/etc/passwd", true}});
                       },
                       "\"passwd\" is a link to \"/etc/passwd\", which leads outside"},
        // Each link alone stays inside; followed one through the other they lead out.
        FailingArchive{"linkLeadingOutThroughAnotherLink", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"deep/up", "..", true}, {"out", "deep/up/deep/up/..", true}});
                       },
                       "\"out\" is a link to \"deep/up/deep/up/..\", which leads outside"},
        FailingArchive{"linkLeadingOutThroughALinkOfTheDestination", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"escape", "Current/../..", true}});
                       },
                       "\"escape\" is a link to \"Current/../..\", which leads outside"},
        FailingArchive{"linkLoop", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a", "b/x", true}, {"b", "a/x", true}});
                       },
                       "\"a\" is a link to \"b/x\", which goes round in a loop"},
        FailingArchive{"zipBomb", Obstacle::None,
                       [](const std::string& zip) { WriteZeroBomb(zip, "Product.app/Contents/Data.bin", 100 * kMiB); },
                       "refused as a zip bomb"},
        FailingArchive{"largerThanTheFreeSpace", Obstacle::LittleFreeSpace,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"Product.app/Contents/Info.txt", "version 2"}});
                       },
                       "8.0 MiB are free"},
        FailingArchive{"diskFullMidEntry", Obstacle::FullDisk,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"},
                                          {"Product.app/Contents/Data.bin", Velmora::Test::PatternBytes(3 * kMiB)}});
                       },
                       "Could not extract \"Product.app/Contents/Data.bin\""},
        FailingArchive{"noEntries", Obstacle::None, [](const std::string& zip) { WriteZip(zip, {}); },
                       "The archive holds no entries"}),
    [](const testing::TestParamInfo<FailingArchive>& info) { return std::string(info.param.label); });

TEST(UnpackArchive, ReplacesTheEntriesItBringsAndKeepsTheOthers)
{
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    InstallOldProduct(destination);
    WriteFile((destination / "Product.app/Contents/Plugins/user.txt").string(), "the user's own");
    const auto before = Snapshot(destination);
    const fs::path release = dir.FsPath() / "release";
    WriteFile((release / "Product.app/Contents/Info.txt").string(), "version 2");
    WriteFile((release / "Product.app/Contents/New.txt").string(), "new in version 2");
    WriteFile((release / "a.txt").string(), "new a");
    const std::string archive = dir / "Product.zip";
    CompressFolder(archive, release);

    ASSERT_TRUE(UnpackArchive(archive, destination.string()));

    // Exactly the old tree with the archive's entries over it.
    auto expected = before;
    for (const auto& [path, line] : Snapshot(release))
        expected[path] = line;
    const auto after = Snapshot(destination);
    for (const char* path : {"Product.app/Contents/Info.txt", "Product.app/Contents/New.txt", "a.txt"})
        expected[path] = after.at(path);
    EXPECT_EQ(expected, after);
    EXPECT_EQ("version 2", ReadFile((destination / "Product.app/Contents/Info.txt").string()));
    EXPECT_EQ("new in version 2", ReadFile((destination / "Product.app/Contents/New.txt").string()));
    EXPECT_EQ("only in version 1", ReadFile((destination / "Product.app/Contents/Old.txt").string()));
    EXPECT_EQ("the user's own", ReadFile((destination / "Product.app/Contents/Plugins/user.txt").string()));
    EXPECT_TRUE(StagingFolders(destination).empty()) << "the staging folder is removed after success";
}

// Many files and one entry large enough to be extracted in pieces by several threads: every byte
// and mode lands where it belongs.
TEST(UnpackArchive, LargeAndManyEntriesArriveWhole)
{
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    std::vector<ZipEntry> entries = ManyFiles(200);
    // Not a multiple of any piece size.
    const std::string large = Velmora::Test::PatternBytes(70 * kMiB + 12345, 7);
    entries.push_back({"Product.app/Contents/Data.bin", large, false, 0100750});
    entries.push_back({"Product.app/Contents/Empty.bin", ""});
    const std::string archive = dir / "Product.zip";
    WriteZip(archive, entries);

    ASSERT_TRUE(UnpackArchive(archive, destination.string()));
    for (const ZipEntry& entry : entries)
        EXPECT_EQ(entry.content, ReadFile((destination / entry.name).string())) << entry.name;
    EXPECT_EQ(static_cast<fs::perms>(0750), fs::status(destination / "Product.app/Contents/Data.bin").permissions());
    EXPECT_TRUE(StagingFolders(destination).empty());
}

// Where the archive and the destination hold different kinds at one path, the archive's wins,
// both ways round, and the rest of the destination stays.
TEST(UnpackArchive, ArchiveKindWinsOverTheDestinations)
{
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    WriteFile((destination / "plugins/a.txt").string(), "a folder's file");
    WriteFile((destination / "notes").string(), "a file");
    WriteFile((destination / "kept.txt").string(), "kept");
    const std::string toFile = dir / "to-file.zip";
    WriteZip(toFile, {{"plugins", "now a file"}, {"notes/read-me.txt", "now in a folder"}});

    ASSERT_TRUE(UnpackArchive(toFile, destination.string()));
    EXPECT_EQ("now a file", ReadFile((destination / "plugins").string()));
    EXPECT_EQ("now in a folder", ReadFile((destination / "notes/read-me.txt").string()));
    EXPECT_EQ("kept", ReadFile((destination / "kept.txt").string()));

    const std::string back = dir / "back.zip";
    WriteZip(back, {{"plugins/", ""}, {"plugins/b.txt", "b"}, {"notes", "a file again"}});
    ASSERT_TRUE(UnpackArchive(back, destination.string()));
    EXPECT_EQ("b", ReadFile((destination / "plugins/b.txt").string()));
    EXPECT_FALSE(fs::exists(destination / "plugins/a.txt")) << "the file it replaced is gone, not merged";
    EXPECT_EQ("a file again", ReadFile((destination / "notes").string()));
    EXPECT_EQ("kept", ReadFile((destination / "kept.txt").string()));
    EXPECT_TRUE(StagingFolders(destination).empty());
}

// Permission bits as the archive records them, less what a download must never set.
TEST(UnpackArchive, ModesComeFromTheArchive)
{
    const mode_t umask = ::umask(022);
    ::umask(umask);
    struct Case
    {
        ZipEntry entry;
        fs::perms expected;
    };
    const std::vector<Case> cases = {
        {{"bin/app", "#!/bin/sh\n", false, 0100755}, static_cast<fs::perms>(0755)},
        {{"bin/private", "x", false, 0100600}, static_cast<fs::perms>(0600)},
        {{"bin/shared", "x", false, 0100666}, static_cast<fs::perms>(0666)},
        {{"bin/setuid", "x", false, 0104755}, static_cast<fs::perms>(0755)},
        {{"bin/sticky/", "", false, 041777}, static_cast<fs::perms>(0777)},
        {{"bin/locked/", "", false, 040555}, static_cast<fs::perms>(0555)},
        {{"doc/readme.txt", "x", false, 0, false}, static_cast<fs::perms>(0644 & ~umask)},
        {{"doc/folder/", "", false, 0, false}, static_cast<fs::perms>(0755 & ~umask)},
    };
    std::vector<ZipEntry> entries;
    for (const Case& c : cases)
        entries.push_back(c.entry);
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    // A file the archive replaces takes the archive's mode, not its own.
    WriteFile((destination / "bin/app").string(), "old");
    fs::permissions(destination / "bin/app", static_cast<fs::perms>(0600));
    const std::string archive = dir / "modes.zip";
    WriteZip(archive, entries);

    ASSERT_TRUE(UnpackArchive(archive, destination.string()));
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, fs::status(destination / c.entry.name).permissions()) << c.entry.name;
    fs::permissions(destination / "bin/locked", fs::owner_all);
}

// Links inside the product stay links; what they point at is resolved only by the system.
TEST(UnpackArchive, LinksInsideTheDestinationStayLinks)
{
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    WriteFile((destination / "lib/libfoo.so.1").string(), "an old copy, not a link");
    WriteFile((destination / "Versions/A/old.txt").string(), "old");
    const std::string archive = dir / "links.zip";
    WriteZip(archive, {{"lib/libfoo.so.1.2.3", "ELF"},
                       {"lib/libfoo.so.1", "libfoo.so.1.2.3", true},
                       {"lib/libfoo.so", "./libfoo.so.1", true},
                       {"Current", "Versions/A", true},
                       {"bin/foo", "../lib/../lib/libfoo.so", true},
                       {"dangling", "not-yet-there", true}});

    ASSERT_TRUE(UnpackArchive(archive, destination.string()));
    const std::pair<const char*, const char*> links[] = {{"lib/libfoo.so.1", "libfoo.so.1.2.3"},
                                                         {"lib/libfoo.so", "./libfoo.so.1"},
                                                         {"Current", "Versions/A"},
                                                         {"bin/foo", "../lib/../lib/libfoo.so"},
                                                         {"dangling", "not-yet-there"}};
    for (const auto& [path, target] : links)
    {
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(destination / path))) << path;
        EXPECT_EQ(target, fs::read_symlink(destination / path).string()) << path;
    }
    EXPECT_EQ("ELF", ReadFile((destination / "bin/foo").string()));
    EXPECT_EQ("old", ReadFile((destination / "Current/old.txt").string()));
}

TEST(UnpackArchive, MissingDestinationIsMadeOnlyForASuccess)
{
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "new" / "Applications";
    const std::string bad = dir / "bad.zip";
    WriteZip(bad, {{"a.txt", "new a"}, {"b.txt", "version 2"}});
    Corrupt(bad, "version 2", "version 3");
    EXPECT_FALSE(UnpackArchive(bad, destination.string()));
    EXPECT_FALSE(fs::exists(dir.FsPath() / "new"));

    const std::string good = dir / "good.zip";
    WriteZip(good, {{"a.txt", "new a"}});
    LogCapture log;
    ASSERT_TRUE(UnpackArchive(good, destination.string())) << log.Stop();
    EXPECT_EQ("new a", ReadFile((destination / "a.txt").string()));
}

// The id of a process that has ended.
pid_t EndedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(UnpackArchive, InterruptedRunIsPutRightBeforeTheNextUnpack)
{
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    // A run killed between putting Product.app aside and moving its new one in; it had already
    // replaced a.txt and added b.txt. Its journal says so, in the order the moves were made.
    const fs::path stale = destination / (std::string(kStagingPrefix) + std::to_string(EndedProcess()) + "-0a1b2c3d");
    std::string journal;
    for (const std::string field : {"R", "0", "a.txt", "A", "", "b.txt", "R", "1", "Product.app", "A", ""})
        journal += field + '\0';
    WriteFile((stale / "journal").string(), journal + "cut sh");
    WriteFile((stale / "aside/0").string(), "old a");
    WriteFile((stale / "aside/1/Contents/Info.txt").string(), "version 1");
    WriteFile((stale / "fresh/Product.app/Contents/Info.txt").string(), "version 2");
    WriteFile((destination / "a.txt").string(), "new a");
    WriteFile((destination / "b.txt").string(), "new b");
    WriteFile((destination / "user.txt").string(), "the user's own");
    // A run that is still going is left alone.
    const std::string runningName = std::string(kStagingPrefix) + std::to_string(::getppid()) + "-00000000";
    WriteFile((destination / runningName / "fresh/x.txt").string(), "x");

    const std::string archive = dir / "Other.zip";
    WriteZip(archive, {{"other.txt", "other"}});
    LogCapture log;
    ASSERT_TRUE(UnpackArchive(archive, destination.string()));
    log.Stop();

    EXPECT_EQ("version 1", ReadFile((destination / "Product.app/Contents/Info.txt").string()));
    EXPECT_EQ("old a", ReadFile((destination / "a.txt").string()));
    EXPECT_FALSE(fs::exists(destination / "b.txt"));
    EXPECT_EQ("the user's own", ReadFile((destination / "user.txt").string()));
    EXPECT_EQ("other", ReadFile((destination / "other.txt").string()));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(std::vector<std::string>{runningName}, StagingFolders(destination));
    EXPECT_TRUE(log.Contains("after an interrupted unpack"));
}

// A journal names paths to remove and put back: one that leads outside the destination is not
// one this program wrote, and nothing it says is done.
TEST(UnpackArchive, ForeignJournalIsNotFollowed)
{
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    WriteFile((dir.FsPath() / "outside.txt").string(), "outside");
    WriteFile((destination / "a.txt").string(), "a");
    const fs::path stale = destination / (std::string(kStagingPrefix) + std::to_string(EndedProcess()) + "-0a1b2c3d");
    std::string journal;
    for (const std::string field : {"A", "", "a.txt", "A", "", "../outside.txt"})
        journal += field + '\0';
    WriteFile((stale / "journal").string(), journal);

    const std::string archive = dir / "Other.zip";
    WriteZip(archive, {{"other.txt", "other"}});
    ASSERT_TRUE(UnpackArchive(archive, destination.string()));

    EXPECT_EQ("outside", ReadFile((dir.FsPath() / "outside.txt").string()));
    EXPECT_EQ("a", ReadFile((destination / "a.txt").string()));
    EXPECT_TRUE(fs::exists(stale));
}

// A product of a few thousand entries: files the archive replaces, files only the old one has
// (the user's among them), a folder that becomes a file, executables and links.
void InstallLargeOldProduct(const fs::path& destination)
{
    for (int i = 0; i < 1500; ++i)
        WriteFile((destination / "Product/res" / std::to_string(i % 30) / ("r" + std::to_string(i))).string(),
                  "old " + std::to_string(i));
    WriteFile((destination / "Product/plugins/user.txt").string(), "the user's own");
    WriteFile((destination / "Product/cache/index").string(), "a folder the archive makes a file");
    fs::create_symlink("res/0", destination / "Product/first");
}

std::vector<ZipEntry> LargeRelease()
{
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 3000; i += 2)
        entries.push_back(
            {"Product/res/" + std::to_string(i % 30) + "/r" + std::to_string(i), "new " + std::to_string(i)});
    for (int i = 0; i < 1500; ++i)
        entries.push_back({"Product/more/" + std::to_string(i % 20) + "/m" + std::to_string(i), "added"});
    entries.push_back({"Product/bin/app", "#!/bin/sh\n", false, 0100755});
    entries.push_back({"Product/cache", "now a file"});
    entries.push_back({"Product/first", "more/0", true});
    return entries;
}

// Whether a staging folder in destination holds a journal: the moves into place have begun.
bool MovesHaveBegun(const fs::path& destination)
{
    for (const std::string& name : StagingFolders(destination))
    {
        if (fs::exists(destination / name / "journal"))
            return true;
    }
    return false;
}

// Unpacks in a child that is killed the given time after its moves into place began (never, for
// a negative time: then returns how long the moves lasted until they were committed).
std::chrono::microseconds UnpackKilledAfter(const std::string& archive, const fs::path& destination,
                                            std::chrono::microseconds after)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(UnpackArchive(archive, destination.string()) ? 0 : 1);
    bool ended = false;
    WaitFor([&] {
        ended = ::waitpid(child, nullptr, WNOHANG) == child;
        return ended || MovesHaveBegun(destination);
    });
    const auto begun = std::chrono::steady_clock::now();
    if (!ended && after.count() >= 0)
    {
        std::this_thread::sleep_for(after);
        ::kill(child, SIGKILL);
    }
    // Until the journal goes: the moves are committed.
    if (!ended && after.count() < 0)
        WaitFor([&] { return !MovesHaveBegun(destination); });
    const auto moved = std::chrono::steady_clock::now();
    if (!ended)
        ::waitpid(child, nullptr, 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(moved - begun);
}

// Killed at points spread over its moves into place, an unpack is put right by the next one:
// the destination is then the old tree or the old one with the archive over it, byte for
// byte, never a mix, and no staging folder stays.
TEST(UnpackArchive, KilledUnpackLeavesTheOldOrTheNewProductNeverAMix)
{
    TemporaryDirectory dir;
    const std::string archive = dir / "Product.zip";
    WriteZip(archive, LargeRelease());
    const std::string marker = dir / "Marker.zip";
    WriteZip(marker, {{"marker.txt", "m"}});

    const fs::path reference = dir.FsPath() / "reference";
    InstallLargeOldProduct(reference);
    const auto oldTree = Snapshot(reference);
    const std::chrono::microseconds moves = UnpackKilledAfter(archive, reference, std::chrono::microseconds(-1));
    const auto newTree = Snapshot(reference);
    ASSERT_NE(oldTree, newTree);
    ASSERT_EQ("the user's own", ReadFile((reference / "Product/plugins/user.txt").string()));

    constexpr int kPoints = 30;
    int old = 0;
    int complete = 0;
    for (int point = 0; point < kPoints; ++point)
    {
        const fs::path destination = dir.FsPath() / ("run-" + std::to_string(point));
        InstallLargeOldProduct(destination);
        // The last few land after the commit, while the staging folder is removed.
        UnpackKilledAfter(archive, destination, moves * point / (kPoints - 4));

        // The next run's unpack puts right what the killed one left.
        ASSERT_TRUE(UnpackArchive(marker, destination.string()));
        fs::remove(destination / "marker.txt");
        const auto tree = Snapshot(destination);
        EXPECT_TRUE(tree == oldTree || tree == newTree) << "a mix after a kill at point " << point;
        old += tree == oldTree;
        complete += tree == newTree;
        EXPECT_TRUE(StagingFolders(destination).empty()) << "at point " << point;
        fs::remove_all(destination);
    }
    std::cout << "kill sweep: " << kPoints << " points over " << moves.count() << " us of moves: " << old << " old, "
              << complete << " new" << std::endl;
}

TEST(UnpackArchive, CompressionRatioLimit)
{
    struct Case
    {
        std::uint64_t uncompressed;
        std::uint64_t archiveSize;
        bool plausible;
    };
    const Case cases[] = {
        {64 * kMiB, 1, true}, // small enough to allow any ratio
        {64 * kMiB + 1, 1, false},
        {200 * kMiB, kMiB, true}, // exactly 200 times
        {200 * kMiB + 1, kMiB, false},
        {2048 * kMiB, 2 * kMiB, false},       // 2 GiB of zeros in a 2 MB zip
        {UINT64_MAX, UINT64_MAX / 100, true}, // no overflow in the product
        {UINT64_MAX, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.plausible, IsPlausibleCompression(c.uncompressed, c.archiveSize))
            << c.uncompressed << " from " << c.archiveSize;
}

TEST(UnpackArchive, FreeSpaceKeepsAMargin)
{
    struct Case
    {
        std::uint64_t uncompressed;
        std::uint64_t entries;
        std::uint64_t available;
        bool fits;
    };
    const Case cases[] = {
        {0, 1, kFreeSpaceMargin + kEntryOverhead, true},
        {0, 1, kFreeSpaceMargin + kEntryOverhead - 1, false},
        {kMiB, 10, kMiB + 10 * kEntryOverhead + kFreeSpaceMargin, true},
        {kMiB, 10, kMiB + 10 * kEntryOverhead + kFreeSpaceMargin - 1, false},
        // Large unpacks keep a twentieth of their size free.
        {2000 * kMiB, 0, 2100 * kMiB, true},
        {2000 * kMiB, 0, 2100 * kMiB - 1, false},
        {UINT64_MAX, 1, UINT64_MAX - 1, false},
        {1, UINT64_MAX, UINT64_MAX - 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.fits, FitsInFreeSpace(c.uncompressed, c.entries, c.available))
            << c.uncompressed << " bytes, " << c.entries << " entries, " << c.available << " free";
}

} // namespace
