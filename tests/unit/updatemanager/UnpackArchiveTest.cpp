// Unpacking a zip release all or nothing: archives that fail in any entry, or that could not fit,
// leave the destination exactly as it was; a good one replaces the entries it brings.
#include "InstallTestHelpers.h"

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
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

// A folder this process cannot change: its mode, and for root (whom modes do not stop) the
// immutable attribute as well.
class LockedFolder
{
public:
    explicit LockedFolder(const fs::path& folder) : m_folder(folder)
    {
        fs::permissions(m_folder, fs::perms::owner_read | fs::perms::owner_exe | fs::perms::group_read |
                                      fs::perms::group_exe | fs::perms::others_read | fs::perms::others_exe);
        if (::geteuid() == 0)
            m_immutable = SetImmutable(true);
        m_locked = ::geteuid() != 0 || m_immutable;
    }
    ~LockedFolder()
    {
        if (m_immutable)
            SetImmutable(false);
        fs::permissions(m_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exe |
                                      fs::perms::others_read | fs::perms::others_exe);
    }
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    // False when nothing here could stop this process (root on a file system without the attribute).
    bool Locked() const { return m_locked; }

private:
    bool SetImmutable(bool on)
    {
        const int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done)
        {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    fs::path m_folder;
    bool m_immutable = false;
    bool m_locked = false;
};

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

    std::unique_ptr<LockedFolder> locked;
    if (param.obstacle == Obstacle::LockedSubfolder || param.obstacle == Obstacle::LockedDestination)
    {
        locked = std::make_unique<LockedFolder>(param.obstacle == Obstacle::LockedSubfolder ? destination / "ro"
                                                                                            : destination);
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
        // a.txt is moved into place first; ro/ then cannot be moved aside, so a.txt goes back.
        FailingArchive{"entryIntoALockedFolder", Obstacle::LockedSubfolder,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"a.txt", "new a"}, {"ro/new.txt", "new"}});
                       },
                       "/ro\" aside: "},
        FailingArchive{"lockedDestination", Obstacle::LockedDestination,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"Product.app/Contents/Info.txt", "version 2"}});
                       },
                       "Cannot make a folder to unpack into"},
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
                       "Could not extract \"Product.app/Contents/Info.txt\""},
        FailingArchive{
            "folderThenFileOfOneName", Obstacle::None,
            [](const std::string& zip) {
                WriteZip(zip, {{"Product.app/Contents/Info.txt", "version 2"}, {"Product.app/Contents", "a file"}});
            },
            "Could not extract \"Product.app/Contents\""},
        FailingArchive{"folderEntryOverAFile", Obstacle::None,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"Product.app", "a file"}, {"Product.app/", ""}});
                       },
                       "\"Product.app/\" is not what the archive describes"},
        FailingArchive{
            "entryThroughASymlinkEntry", Obstacle::None,
            [](const std::string& zip) {
                WriteZip(zip, {{"Product.app/Frameworks", "/tmp", true}, {"Product.app/Frameworks/evil.txt", "x"}});
            },
            "Could not extract \"Product.app/Frameworks/evil.txt\""},
        FailingArchive{"zipBomb", Obstacle::None,
                       [](const std::string& zip) { WriteZeroBomb(zip, "Product.app/Contents/Data.bin", 100 * kMiB); },
                       "refused as a zip bomb"},
        FailingArchive{"largerThanTheFreeSpace", Obstacle::LittleFreeSpace,
                       [](const std::string& zip) {
                           WriteZip(zip, {{"Product.app/Contents/Info.txt", "version 2"}});
                       },
                       "has 8388608 bytes free"},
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
    const fs::path release = dir.FsPath() / "release";
    WriteFile((release / "Product.app/Contents/Info.txt").string(), "version 2");
    WriteFile((release / "Product.app/Contents/New.txt").string(), "new in version 2");
    WriteFile((release / "a.txt").string(), "new a");
    const std::string archive = dir / "Product.zip";
    CompressFolder(archive, release);

    ASSERT_TRUE(UnpackArchive(archive, destination.string()));

    EXPECT_EQ("version 2", ReadFile((destination / "Product.app/Contents/Info.txt").string()));
    EXPECT_EQ("new in version 2", ReadFile((destination / "Product.app/Contents/New.txt").string()));
    EXPECT_FALSE(fs::exists(destination / "Product.app/Contents/Old.txt")) << "the old folder is replaced whole";
    EXPECT_EQ("new a", ReadFile((destination / "a.txt").string()));
    EXPECT_EQ("old", ReadFile((destination / "ro/old.txt").string())) << "entries the archive lacks stay";
    EXPECT_TRUE(fs::is_symlink(destination / "Current"));
    EXPECT_TRUE(StagingFolders(destination).empty()) << "the staging folder is removed after success";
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
    // A run killed between putting Product.app aside and moving its new one in; it had
    // already replaced a.txt.
    const fs::path stale = destination / (std::string(kStagingPrefix) + std::to_string(EndedProcess()) + "-0a1b2c3d");
    WriteFile((stale / "aside/Product.app/Contents/Info.txt").string(), "version 1");
    WriteFile((stale / "aside/a.txt").string(), "old a");
    WriteFile((stale / "fresh/Product.app/Contents/Info.txt").string(), "version 2");
    WriteFile((destination / "a.txt").string(), "new a");
    // A run that is still going is left alone.
    const std::string runningName = std::string(kStagingPrefix) + std::to_string(::getppid()) + "-00000000";
    WriteFile((destination / runningName / "fresh/x.txt").string(), "x");

    const std::string archive = dir / "Other.zip";
    WriteZip(archive, {{"other.txt", "other"}});
    LogCapture log;
    ASSERT_TRUE(UnpackArchive(archive, destination.string()));
    log.Stop();

    EXPECT_EQ("version 1", ReadFile((destination / "Product.app/Contents/Info.txt").string()));
    EXPECT_EQ("new a", ReadFile((destination / "a.txt").string()));
    EXPECT_EQ("other", ReadFile((destination / "other.txt").string()));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(std::vector<std::string>{runningName}, StagingFolders(destination));
    EXPECT_TRUE(log.Contains("after an interrupted unpack"));
}

TEST(UnpackArchive, KilledUnpackLeavesTheOldOrTheNewProductNeverAMix)
{
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "Applications";
    WriteFile((destination / "Product.app/Contents/Info.txt").string(), "version 1");
    const auto oldTree = Snapshot(destination);

    // Big enough that the unpack is still writing when the kill arrives; either way the check holds.
    const fs::path release = dir.FsPath() / "release";
    for (int i = 0; i < 64; ++i)
        WriteFile((release / "Product.app/Contents" / ("part-" + std::to_string(i) + ".bin")).string(),
                  Velmora::Test::PatternBytes(512 * 1024, static_cast<unsigned>(i)));
    WriteFile((release / "Product.app/Contents/Info.txt").string(), "version 2");
    const std::string archive = dir / "Product.zip";
    CompressFolder(archive, release);

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0)
        ::_exit(UnpackArchive(archive, destination.string()) ? 0 : 1);
    // Killed once it has started writing, or found ended.
    bool ended = false;
    WaitFor([&] {
        for (const std::string& name : StagingFolders(destination))
        {
            if (fs::exists(destination / name / "fresh/Product.app/Contents"))
                return true;
        }
        ended = ::waitpid(child, nullptr, WNOHANG) == child;
        return ended;
    });
    if (!ended)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    // The next unpack puts back what the killed run may have put aside.
    const std::string marker = dir / "Marker.zip";
    WriteZip(marker, {{"marker.txt", "m"}});
    ASSERT_TRUE(UnpackArchive(marker, destination.string()));
    fs::remove(destination / "marker.txt");
    if (Snapshot(destination) != oldTree)
    {
        EXPECT_EQ(Snapshot(release, false), Snapshot(destination, false))
            << "neither the old product nor the whole new one";
    }
    EXPECT_TRUE(StagingFolders(destination).empty());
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
