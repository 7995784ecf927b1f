#include "PackageReader.h"

#include "FileUtilities.h"
#include "StagedCopy.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace Velmora::Helper
{

namespace
{

constexpr std::size_t kCopyBlock = 1 << 20;
// The reader's pipe, the one descriptor it keeps beside its standard streams.
constexpr int kReaderOut = 3;

// Exit codes of the reading child.
enum ReaderExit
{
    kReadOk = 0,
    kCannotBecomePeer = 10,
    kCannotOpen = 11,
    kNotRegularFile = 12,
    kReadError = 13,
    kCannotSetUp = 14,
};

std::string Describe(int readerStatus)
{
    if (!WIFEXITED(readerStatus))
        return "the package could not be read";
    switch (WEXITSTATUS(readerStatus))
    {
    case kCannotOpen:
        return "the package cannot be opened by the caller";
    case kNotRegularFile:
        return "the package is not a regular file";
    default:
        return "the package could not be read";
    }
}

std::string DescribeDuration(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

std::string DescribeSize(std::uint64_t bytes)
{
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes >= kGiB && bytes % kGiB == 0)
        return std::to_string(bytes / kGiB) + " GiB";
    if (bytes >= kMiB && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// What the caller's package is read by: the child of the helper that became the caller. It
// keeps only the pipe (as kReaderOut) and standard streams on /dev/null, so a caller who
// reached into it would find none of root's descriptors (staging copies, the listening socket,
// other callers' connections); it is not dumpable, so the caller cannot reach into it either.
// Only calls that are safe between fork and exit in a threaded program. Written by hand rather
// than with a process library: the child runs no program, it becomes the caller and reads.
[[noreturn]] void BeReader(uid_t uid, gid_t gid, const char* path, int pipeOut, int nullFd, char* buffer,
                           std::size_t bufferSize)
{
    int out = pipeOut;
    if (out <= STDERR_FILENO)
        out = ::fcntl(out, F_DUPFD, kReaderOut);
    if (out < 0 || nullFd < 0)
        ::_exit(kCannotSetUp);
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    {
        if (::dup2(nullFd, stream) < 0)
            ::_exit(kCannotSetUp);
    }
    if (out != kReaderOut && ::dup2(out, kReaderOut) < 0)
        ::_exit(kCannotSetUp);
    if (::syscall(SYS_close_range, static_cast<unsigned>(kReaderOut + 1), ~0U, 0U) != 0)
        ::_exit(kCannotSetUp);

    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        ::_exit(kCannotBecomePeer);
    // The kernel clears it on the change of user only where fs.suid_dumpable says so.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        ::_exit(kCannotSetUp);

    const int in = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0)
        ::_exit(kCannotOpen);
    struct stat info
    {
    };
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode))
        ::_exit(kNotRegularFile);
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    if (!WriteAll(kReaderOut, reinterpret_cast<const char*>(&size), sizeof(size)))
        ::_exit(kReadError);
    for (;;)
    {
        const ssize_t n = ::read(in, buffer, bufferSize);
        if (n == 0)
            ::_exit(kReadOk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !WriteAll(kReaderOut, buffer, static_cast<std::size_t>(n)))
            ::_exit(kReadError);
    }
}

enum class Wait
{
    Readable,
    TimedOut,
    Stopping,
    Failed,
};

// Waits until fd has bytes or its writer is gone, for at most timeout.
Wait WaitReadable(int fd, int stopFd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Wait::TimedOut;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Wait::Failed;
        if ((fds[1].revents & POLLIN) != 0)
            return Wait::Stopping;
        if (fds[0].revents != 0)
            return Wait::Readable;
    }
}

// The reading child, ended and reaped however the read ends.
class ReaderChild
{
public:
    ReaderChild(pid_t pid, int in) : m_pid(pid), m_in(in) {}
    ~ReaderChild()
    {
        if (m_in >= 0)
            ::close(m_in);
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            Reap();
        }
    }
    ReaderChild(const ReaderChild&) = delete;
    ReaderChild& operator=(const ReaderChild&) = delete;

    int In() const { return m_in; }

    // The exit status once the child has closed its end of the pipe (it has then exited);
    // a child that is not gone by the time-out is killed.
    int Finish(std::chrono::milliseconds timeout)
    {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (pidfd >= 0)
        {
            pollfd exited = {pidfd, POLLIN, 0};
            int ready = 0;
            do
                ready = ::poll(&exited, 1, static_cast<int>(timeout.count()));
            while (ready < 0 && errno == EINTR);
            ::close(pidfd);
            if (ready <= 0)
                ::kill(m_pid, SIGKILL);
        }
        const int status = Reap();
        m_pid = -1;
        return status;
    }

private:
    int Reap() const
    {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        return status;
    }

    pid_t m_pid;
    int m_in;
};

} // namespace

PackageReader::PackageReader(std::chrono::milliseconds idleTimeout)
    : PackageReader(ReadLimits{idleTimeout, kReadGrace, kReadMinimumRate})
{
}

PackageReader::PackageReader(ReadLimits limits) : m_limits(limits), m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

PackageReader::~PackageReader()
{
    if (m_stopFd >= 0)
        ::close(m_stopFd);
}

void PackageReader::Stop()
{
    const std::uint64_t one = 1;
    (void)!::write(m_stopFd, &one, sizeof(one));
}

Result PackageReader::Read(const Platform::PeerCredentials& peer, const std::string& packagePath,
                           StagedCopy& copy) const
{
    std::string reason;
    reason = "the package could not be read";
    pollfd stopping = {m_stopFd, POLLIN, 0};
    if (::poll(&stopping, 1, 0) > 0)
    {
        return Result::Failure("the helper is stopping");
    }
    const uid_t account = peer.Account();
    {
        std::lock_guard<std::mutex> lock(m_readingMutex);
        if (account != 0 && !m_reading.insert(account).second)
            return Result::Failure("another package of this user is being read; one at a time");
    }
    struct Reading
    {
        const PackageReader& reader;
        uid_t account;
        ~Reading()
        {
            std::lock_guard<std::mutex> lock(reader.m_readingMutex);
            if (account != 0)
                reader.m_reading.erase(account);
        }
    } reading{*this, account};
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    // Until the size is known, the grace alone.
    Clock::time_point deadline = started + m_limits.grace;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return Result::Failure(reason);
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Everything the child needs is made before the fork: it may not allocate.
    std::vector<char> buffer(kCopyBlock);
    const std::string path = packagePath;

    const pid_t pid = ::fork();
    if (pid == 0)
        BeReader(peer.uid, peer.gid, path.c_str(), pipeFds[1], nullFd, buffer.data(), buffer.size());
    ::close(pipeFds[1]);
    if (nullFd >= 0)
        ::close(nullFd);
    if (pid < 0)
    {
        ::close(pipeFds[0]);
        return Result::Failure(reason);
    }
    ReaderChild child(pid, pipeFds[0]);

    const std::string stalled =
        "the package was not read within " + DescribeDuration(m_limits.idle) + " (its reader made no progress)";
    // Fills data from the pipe as long as bytes keep coming; 0 at the pipe's end, -1 when
    // reason says why the read stops.
    const auto receive = [&](char* data, std::size_t size) -> ssize_t {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const bool late = left <= m_limits.idle;
        switch (WaitReadable(child.In(), m_stopFd, late ? std::max(left, std::chrono::milliseconds(0)) : m_limits.idle))
        {
        case Wait::Readable:
            break;
        case Wait::TimedOut:
            reason =
                late ? "the package was not read within " +
                           DescribeDuration(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started)) +
                           " (at least " + DescribeSize(m_limits.minimumRate) + "/s is needed)"
                     : stalled;
            return -1;
        case Wait::Stopping:
            reason = "the helper is stopping";
            return -1;
        case Wait::Failed:
            return -1;
        }
        ssize_t n = 0;
        do
            n = ::read(child.In(), data, size);
        while (n < 0 && errno == EINTR);
        return n;
    };

    // The size first, so nothing is copied of a package that could not be kept.
    std::uint64_t announced = 0;
    std::size_t headerBytes = 0;
    while (headerBytes < sizeof(announced))
    {
        const ssize_t n = receive(reinterpret_cast<char*>(&announced) + headerBytes, sizeof(announced) - headerBytes);
        if (n < 0)
            return Result::Failure(reason);
        if (n == 0)
        {
            return Result::Failure(Describe(child.Finish(m_limits.idle)));
        }
        headerBytes += static_cast<std::size_t>(n);
    }
    if (announced > kMaxPackageSize)
    {
        return Result::Failure("the package is larger than " + DescribeSize(kMaxPackageSize) + " (" +
                               std::to_string(announced) + " bytes)");
    }
    if (Result reserved = copy.Reserve(announced, account); !reserved)
        return reserved;
    const std::uint64_t rate = std::max<std::uint64_t>(m_limits.minimumRate, 1);
    deadline += std::chrono::milliseconds(announced / rate * 1000 + announced % rate * 1000 / rate);

    for (;;)
    {
        const ssize_t n = receive(buffer.data(), buffer.size());
        if (n < 0)
            return Result::Failure(reason);
        if (n == 0)
            break;
        if (copy.Size() + static_cast<std::uint64_t>(n) > announced)
        {
            return Result::Failure("the package grew while it was read");
        }
        if (!copy.Append(buffer.data(), static_cast<std::size_t>(n)))
        {
            return Result::Failure("the private copy of the package could not be written");
        }
    }
    copy.EndReservation();
    const int status = child.Finish(m_limits.idle);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != kReadOk)
    {
        return Result::Failure(Describe(status));
    }
    if (copy.Size() != announced)
    {
        return Result::Failure("the package shrank while it was read");
    }
    return Result::Success();
}

} // namespace Velmora::Helper
