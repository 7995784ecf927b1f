#include "PackageReader.h"
#include "PeerProcess.h"
#include "SmallFileSystem.h"
#include "StagedCopy.h"
#include "StagingArea.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Velmora::Helper;
using namespace Velmora::Test;

namespace
{

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr uid_t kNobody = 65534;
// Generous limit that only catches hangs.
constexpr auto kHangLimit = std::chrono::seconds(20);

Velmora::Platform::PeerCredentials Caller(uid_t uid)
{
    Velmora::Platform::PeerCredentials peer;
    peer.pid = ::getpid();
    peer.uid = uid;
    peer.gid = uid;
    return peer;
}

std::uint64_t FileSize(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// A file of that size that takes no room (a hole), readable by everyone.
std::string SparseFile(const std::string& path, std::uint64_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
    ::close(fd);
    return path;
}

// Reads with the caller's rights, so it needs root to become the caller.
class PackageReaderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the reader becomes the caller, which needs root";
        // The caller's files are in a folder everyone may enter; the staging area is root's.
        ::chmod(m_dir.Path().c_str(), 0755);
    }

    // Reads path into a new copy in staging as uid would, on a thread of its own whose reader
    // child onReading is given (once it has the package open) before the read ends.
    struct Outcome
    {
        bool read = false;
        std::string reason;
        std::uint64_t copied = 0;
        std::string bytes;
    };
    Outcome Read(PackageReader& reader, StagingArea& staging, uid_t uid, const std::string& path,
                 uid_t account = static_cast<uid_t>(-1))
    {
        Outcome outcome;
        std::unique_ptr<StagedCopy> copy = staging.MakeCopy(outcome.reason);
        if (!copy)
            return outcome;
        Velmora::Platform::PeerCredentials caller = Caller(uid);
        caller.account = account;
        const Velmora::Result read = reader.Read(caller, path, *copy);
        outcome.read = read.ok;
        outcome.reason = read.reason;
        outcome.copied = FileSize(copy->Path());
        if (outcome.copied < kMiB * 16)
            outcome.bytes = ReadFile(copy->Path());
        return outcome;
    }

    TemporaryDirectory m_dir;
    StagingArea m_staging{m_dir / "staging"};
};

TEST_F(PackageReaderTest, CopiesWhatTheCallerMayReadAndRefusesTheRest)
{
    const std::string bytes = PatternBytes(3 * kMiB + 17);
    ASSERT_TRUE(WriteFile(m_dir / "readable.pkg", bytes));
    ASSERT_TRUE(WriteFile(m_dir / "private.pkg", bytes));
    ::chmod((m_dir / "readable.pkg").c_str(), 0644);
    ::chmod((m_dir / "private.pkg").c_str(), 0600);
    ASSERT_EQ(0, ::mkfifo((m_dir / "fifo.pkg").c_str(), 0666));
    std::filesystem::create_directory(m_dir / "folder.pkg");
    SparseFile(m_dir / "huge.pkg", std::uint64_t{1} << 40);
    SparseFile(m_dir / "cap.pkg", kMaxPackageSize + 1);

    struct Case
    {
        const char* file;
        uid_t uid;
        const char* refusal; // empty when read
    };
    const std::vector<Case> cases = {
        {"readable.pkg", kNobody, ""},
        {"private.pkg", 0, ""},
        {"private.pkg", kNobody, "the package cannot be opened by the caller"},
        {"missing.pkg", kNobody, "the package cannot be opened by the caller"},
        {"fifo.pkg", kNobody, "the package is not a regular file"},
        {"folder.pkg", kNobody, "the package is not a regular file"},
        {"huge.pkg", kNobody, "the package is larger than 8 GiB (1099511627776 bytes)"},
        {"cap.pkg", 0, "the package is larger than 8 GiB (8589934593 bytes)"},
    };
    PackageReader reader;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.file) + " as uid " + std::to_string(c.uid));
        const Outcome outcome = Read(reader, m_staging, c.uid, m_dir / c.file);
        if (*c.refusal == '\0')
        {
            EXPECT_TRUE(outcome.read) << outcome.reason;
            EXPECT_TRUE(outcome.bytes == bytes) << outcome.copied << " bytes copied";
        }
        else
        {
            EXPECT_FALSE(outcome.read);
            EXPECT_EQ(c.refusal, outcome.reason);
            EXPECT_EQ(0u, outcome.copied) << "refused before anything was copied";
        }
    }
}

TEST_F(PackageReaderTest, APackageTheFileSystemCannotSpareIsRefusedBeforeCopying)
{
    SmallFileSystem disk(32 * kMiB);
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a small file system here";
    StagingArea staging(disk.Path() + "/staging");
    // Fits what is free, but not beyond the share kept for root.
    SparseFile(m_dir / "p.pkg", 31 * kMiB);
    PackageReader reader;

    const Outcome user = Read(reader, staging, kNobody, m_dir / "p.pkg");
    EXPECT_FALSE(user.read);
    EXPECT_EQ(0u, user.reason.rfind("not enough free space for the package (32505856 bytes", 0)) << user.reason;
    EXPECT_EQ(0u, user.copied);
    EXPECT_LT(disk.Used(), kMiB) << "nothing was written";

    const Outcome root = Read(reader, staging, 0, m_dir / "p.pkg");
    EXPECT_TRUE(root.read) << root.reason;
    EXPECT_EQ(31 * kMiB, root.copied);
}

// The caller can stop its reader (it runs as the caller). Here the test stops it, as root,
// once it has the package open.
class StoppedReaderTest : public PackageReaderTest
{
protected:
    void SetUp() override
    {
        PackageReaderTest::SetUp();
        if (IsSkipped())
            return;
    }

    // Starts reading the package on a thread and stops the reader child once it has the
    // package open; the child's pid, or -1.
    pid_t StartAndStopReader(PackageReader& reader, std::uint64_t size = 1024 * kMiB)
    {
        m_package = SparseFile(m_dir / "big.pkg", size);
        m_outcome =
            std::async(std::launch::async, [this, &reader] { return Read(reader, m_staging, kNobody, m_package); });
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            for (const pid_t child : ChildProcesses(::getpid()))
            {
                for (const auto& [fd, target] : OpenDescriptors(child))
                {
                    if (target == m_package && ::kill(child, SIGSTOP) == 0)
                    {
                        while (ProcessState(child) != 'T' && std::chrono::steady_clock::now() < deadline)
                            std::this_thread::yield();
                        return child;
                    }
                }
            }
        }
        return -1;
    }

    // The read's outcome, unless it hangs.
    Outcome Finish()
    {
        if (m_outcome.wait_for(kHangLimit) != std::future_status::ready)
            ADD_FAILURE() << "the read did not end";
        return m_outcome.get();
    }

    std::string m_package;
    std::future<Outcome> m_outcome;
};

TEST_F(StoppedReaderTest, ItHoldsOnlyItsPipeAndThePackageAndIsEndedWhenIdle)
{
    // Descriptors of root's that the reader must not take along: a socket and a file.
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const int secret = ::open("/etc/shadow", O_RDONLY | O_CLOEXEC);

    PackageReader reader(std::chrono::milliseconds(500));
    const pid_t child = StartAndStopReader(reader);
    ASSERT_GT(child, 0);
    EXPECT_EQ(static_cast<long>(kNobody), ProcessUid(child));
    // The caller may not look into its reader (not dumpable), though it runs as the caller.
    const std::string pipe = "/proc/" + std::to_string(child) + "/fd/3";
    const pid_t peeker = ::fork();
    if (peeker == 0)
    {
        char target[256];
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(2);
        ::_exit(::readlink(pipe.c_str(), target, sizeof(target)) < 0 && errno == EACCES ? 0 : 1);
    }
    int peeked = -1;
    ASSERT_EQ(peeker, ::waitpid(peeker, &peeked, 0));
    EXPECT_TRUE(WIFEXITED(peeked) && WEXITSTATUS(peeked) == 0) << "the caller could see its reader's descriptors";

    int pipes = 0;
    int packages = 0;
    const std::vector<std::pair<int, std::string>> open = OpenDescriptors(child);
    for (const auto& [fd, target] : open)
    {
        if (fd <= STDERR_FILENO)
            EXPECT_EQ("/dev/null", target) << fd;
        else if (target.rfind("pipe:", 0) == 0)
            ++pipes;
        else if (target == m_package)
            ++packages;
        else
            ADD_FAILURE() << "the reader holds " << fd << " -> " << target;
    }
    EXPECT_EQ(5u, open.size());
    EXPECT_EQ(1, pipes);
    EXPECT_EQ(1, packages);

    const Outcome outcome = Finish();
    EXPECT_FALSE(outcome.read);
    EXPECT_EQ("the package was not read within 500 ms (its reader made no progress)", outcome.reason);
    EXPECT_EQ(0, ProcessState(child)) << "the reader was ended and reaped";
    ::close(pair[0]);
    ::close(pair[1]);
    if (secret >= 0)
        ::close(secret);
}

TEST_F(StoppedReaderTest, AReadEndsByItsDeadlineAndAnAccountReadsOneAtATime)
{
    // 256 MiB at 128 MiB/s after 1 s: 3 s in all, long before the reader counts as idle.
    PackageReader reader(ReadLimits{std::chrono::milliseconds(60000), std::chrono::milliseconds(1000), 128 * kMiB});
    const pid_t child = StartAndStopReader(reader, 256 * kMiB);
    ASSERT_GT(child, 0);

    // Meanwhile the same account is refused, under its own uid and its subordinate ones; root
    // and another user are served.
    ASSERT_TRUE(WriteFile(m_dir / "small.pkg", "x"));
    ::chmod((m_dir / "small.pkg").c_str(), 0644);
    constexpr uid_t kSubordinate = 165536;
    struct Case
    {
        uid_t uid;
        uid_t account;
        const char* refusal; // empty when read
    };
    const std::vector<Case> cases = {
        {kNobody, kNobody, "another package of this user is being read; one at a time"},
        {kSubordinate, kNobody, "another package of this user is being read; one at a time"},
        {kNobody - 1, kNobody - 1, ""},
        {0, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("uid " + std::to_string(c.uid));
        const Outcome outcome = Read(reader, m_staging, c.uid, m_dir / "small.pkg", c.account);
        EXPECT_EQ(*c.refusal == '\0', outcome.read) << outcome.reason;
        EXPECT_EQ(c.refusal, outcome.read ? std::string() : outcome.reason);
    }

    const Outcome outcome = Finish();
    EXPECT_FALSE(outcome.read);
    EXPECT_EQ("the package was not read within 3 s (at least 128 MiB/s is needed)", outcome.reason);
    EXPECT_EQ(0, ProcessState(child)) << "the reader was ended and reaped";
    // The account may read again.
    const Outcome again = Read(reader, m_staging, kNobody, m_dir / "small.pkg");
    EXPECT_TRUE(again.read) << again.reason;
}

TEST_F(StoppedReaderTest, StoppingTheReaderEndsReadsUnderWayAndRefusesLaterOnes)
{
    PackageReader reader; // the helper's own idle time-out: only Stop ends the read in time
    const pid_t child = StartAndStopReader(reader);
    ASSERT_GT(child, 0);
    reader.Stop();
    const Outcome outcome = Finish();
    EXPECT_FALSE(outcome.read);
    EXPECT_EQ("the helper is stopping", outcome.reason);
    EXPECT_EQ(0, ProcessState(child));

    ASSERT_TRUE(WriteFile(m_dir / "small.pkg", "x"));
    const Outcome later = Read(reader, m_staging, 0, m_dir / "small.pkg");
    EXPECT_FALSE(later.read);
    EXPECT_EQ("the helper is stopping", later.reason);
}

} // namespace
