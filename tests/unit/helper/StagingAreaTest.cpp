/*
 * Exercises the staging area and its copies on real directories and small tmpfs mounts, so it
 * needs root. A copy announces its size and account with Reserve, takes bytes with Append, gives
 * back unused room with EndReservation and removes its file when destroyed. Copies of one area
 * compete for the same room, so the order of these calls decides what the next copy may take.
 */
#include "SmallFileSystem.h"
#include "StagedCopy.h"
#include "StagingArea.h"
#include "TemporaryDirectory.h"
#include "KeepReason.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Velmora::Helper;
using Velmora::Test::KeepReason;
using Velmora::Test::SmallFileSystem;
using Velmora::Test::TemporaryDirectory;
using Velmora::Test::WriteFile;

namespace
{

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr uid_t kRoot = 0;
constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;

// Uses lstat, so a link counts as itself even if it points nowhere. Links earlier in the path are
// still followed, which lets a test find a file through a linked staging directory.
bool Exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

// The staging area is root's: its directory must be root's own.
class StagingAreaTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the staging area is root's";
    }

    TemporaryDirectory m_dir;
};

TEST_F(StagingAreaTest, RemovesWhatNoCopyInFlightOwns)
{
    const std::string staging = m_dir / "staging";
    StagingArea area(staging);
    std::string reason;
    std::unique_ptr<StagedCopy> live = area.MakeCopy(reason);
    ASSERT_NE(nullptr, live) << reason;
    ASSERT_EQ(0u, live->Path().rfind(staging + "/", 0));
    // What a killed helper would leave, and anything else found there.
    ASSERT_TRUE(WriteFile(staging + "/package-Ab12Cd", std::string(4096, 'x')));
    ASSERT_TRUE(WriteFile(staging + "/elsewhere/deep/file", "x"));
    ASSERT_EQ(0, ::symlink("/etc/passwd", (staging + "/link").c_str()));

    // Three top-level entries: the leftover package, the folder elsewhere with all beneath it
    // counted once, and the link.
    EXPECT_EQ(3u, area.RemoveStale());
    EXPECT_TRUE(Exists(live->Path())) << "a copy in flight is kept";
    EXPECT_TRUE(Exists("/etc/passwd")) << "a link is removed, not followed";
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(staging), std::filesystem::directory_iterator()));

    const std::string path = live->Path();
    live.reset();
    EXPECT_FALSE(Exists(path)) << "a copy goes with its request";
    EXPECT_EQ(0u, area.RemoveStale());
}

TEST_F(StagingAreaTest, ADirectoryThatIsNotRootsOwnIsNeitherUsedNorCleaned)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string&)> spoil;
    };
    const std::vector<Case> cases = {
        {"writable by others", [](const std::string& dir) { ::chmod(dir.c_str(), 0777); }},
        {"owned by another user", [](const std::string& dir) { ASSERT_EQ(0, ::chown(dir.c_str(), 65534, 65534)); }},
        {"a link to a folder",
         [](const std::string& dir) {
             // The link leads to a directory that is still root's with mode 0700, so the refusal
             // is due to the link alone.
             const std::string target = dir + "-target";
             std::filesystem::rename(dir, target);
             ASSERT_EQ(0, ::symlink(target.c_str(), dir.c_str()));
         }},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string staging = m_dir / ("staging" + std::to_string(index++));
        ASSERT_TRUE(WriteFile(staging + "/package-left", "x"));
        ::chmod(staging.c_str(), 0700);
        c.spoil(staging);
        StagingArea area(staging);
        std::string reason;
        EXPECT_EQ(nullptr, area.MakeCopy(reason));
        EXPECT_EQ("the helper's staging directory is unusable", reason);
        EXPECT_EQ(0u, area.RemoveStale());
        EXPECT_TRUE(Exists(staging + "/package-left"));
    }
}

TEST_F(StagingAreaTest, RoomIsSharedOutAmongCopiesInFlight)
{
    SmallFileSystem disk(32 * kMiB);
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a small file system here";
    StagingArea area(disk.Path() + "/staging");
    std::string reason;

    // Alone: root may use all that is free; a user all but the kept share (1.6 MiB of 32), and
    // of that at most half.
    struct Case
    {
        uid_t account;
        std::uint64_t bytes;
        const char* refusal; // empty when it fits
    };
    // On 32 MiB a user may fill 30.4 (32 less 1.6) and hold 15.2, half of that. So 15 fits, 16
    // breaks only the user's own limit, and 31 breaks both, in which case the lack of free space
    // is the reason reported.
    const std::vector<Case> cases = {
        {kRoot, 31 * kMiB, ""},
        {kRoot, 33 * kMiB, "not enough free space for the package (34603008 bytes"},
        {kUser, 15 * kMiB, ""},
        {kUser, 16 * kMiB, "the package would take more room than one user may hold (16777216 bytes, 0 bytes held"},
        {kUser, 31 * kMiB, "not enough free space for the package (32505856 bytes"},
        {kUser, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("account " + std::to_string(c.account) + ", " + std::to_string(c.bytes) + " bytes");
        // The copy lives for one round, so its reservation is gone before the next case: the 16
        // MiB case reports 0 bytes held although 15 MiB were reserved just before.
        std::unique_ptr<StagedCopy> copy = area.MakeCopy(reason);
        ASSERT_NE(nullptr, copy) << reason;
        EXPECT_EQ(*c.refusal == '\0', KeepReason(copy->Reserve(c.bytes, c.account), reason)) << reason;
        EXPECT_EQ(0u, reason.rfind(c.refusal, 0)) << reason;
    }

    // Side by side: what one copy announced is not there for the next, written or not.
    std::unique_ptr<StagedCopy> first = area.MakeCopy(reason);
    std::unique_ptr<StagedCopy> second = area.MakeCopy(reason);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(KeepReason(first->Reserve(20 * kMiB, kRoot), reason)) << reason;
    // With 20 of 32 MiB announced 12 are left, and a user must leave 1.6 of those. The user's own
    // limit of 15.2 would have allowed 12.
    EXPECT_FALSE(KeepReason(second->Reserve(12 * kMiB, kUser), reason));
    const std::string block(kMiB, 'x');
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(first->Append(block.data(), block.size()));
    // The 10 MiB written lower the free space to 22, and the 10 still to come are set aside from
    // that, so again 12 are left.
    EXPECT_FALSE(KeepReason(second->Reserve(12 * kMiB, kUser), reason));
    // The first read ends short: its room that was never used is given back.
    first->EndReservation();
    // Now 22 MiB are free, 20.4 of them for users. 12 is more than half of 20.4, so the limit per
    // user cannot be half of what is free at the moment. A copy may try Reserve again after a
    // refusal.
    EXPECT_TRUE(KeepReason(second->Reserve(12 * kMiB, kUser), reason)) << reason;
}

TEST_F(StagingAreaTest, OneUserHoldsAtMostHalfAndAnotherStillFindsRoom)
{
    SmallFileSystem disk(32 * kMiB);
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a small file system here";
    StagingArea area(disk.Path() + "/staging");
    std::string reason;

    // A user holds two copies in flight (one read, one waiting for its install), in all as much
    // as one may; a third, however small, is refused, another user's fits.
    std::unique_ptr<StagedCopy> read = area.MakeCopy(reason);
    std::unique_ptr<StagedCopy> waiting = area.MakeCopy(reason);
    std::unique_ptr<StagedCopy> third = area.MakeCopy(reason);
    std::unique_ptr<StagedCopy> other = area.MakeCopy(reason);
    ASSERT_TRUE(read && waiting && third && other) << reason;
    ASSERT_TRUE(KeepReason(waiting->Reserve(8 * kMiB, kUser), reason)) << reason;
    const std::string block(kMiB, 'x');
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(waiting->Append(block.data(), block.size()));
    // The 8 MiB written go on counting for the account; with the 6 reserved next it holds 14, and
    // 2 more would make 16, above 15.2.
    waiting->EndReservation();
    ASSERT_TRUE(KeepReason(read->Reserve(6 * kMiB, kUser), reason)) << reason;
    EXPECT_FALSE(KeepReason(third->Reserve(2 * kMiB, kUser), reason));
    EXPECT_EQ(0u,
              reason.rfind("the package would take more room than one user may hold (2097152 bytes, 14 MiB held", 0))
        << reason;
    // This account holds nothing yet, so 10 is below its own 15.2 and within the 16.4 MiB left for
    // users (32 less 14 less 1.6).
    EXPECT_TRUE(KeepReason(other->Reserve(10 * kMiB, kOtherUser), reason)) << reason;

    // Once a copy is gone its account may hold that much again.
    waiting.reset();
    third = area.MakeCopy(reason);
    ASSERT_NE(nullptr, third) << reason;
    EXPECT_TRUE(KeepReason(third->Reserve(2 * kMiB, kUser), reason)) << reason;
}

TEST_F(StagingAreaTest, NothingIsTakenBeyondWhatWasReserved)
{
    StagingArea area(m_dir / "staging");
    std::string reason;
    std::unique_ptr<StagedCopy> copy = area.MakeCopy(reason);
    ASSERT_NE(nullptr, copy) << reason;
    EXPECT_FALSE(copy->Append("x", 1)) << "nothing before the size is known";
    ASSERT_TRUE(KeepReason(copy->Reserve(4, kUser), reason)) << reason;
    EXPECT_FALSE(KeepReason(copy->Reserve(4, kUser), reason)) << "sized once";
    EXPECT_TRUE(copy->Append("abc", 3));
    // 3 + 2 would pass the reserved 4. The block is refused whole, not cut to fit, and the copy
    // stays usable: "d" then fills the last byte.
    EXPECT_FALSE(copy->Append("de", 2));
    EXPECT_TRUE(copy->Append("d", 1));
    EXPECT_FALSE(copy->Append("e", 1));
    EXPECT_EQ(4u, copy->Size());
    EXPECT_EQ("abcd", Velmora::Test::ReadFile(copy->Path()));
}

} // namespace
