/*
 * Connects to and writes to Unix-domain sockets, and establishes through pidfds and /proc which
 * process is at the other end. ReadPeerCredentials takes the kernel's pid, holds that process by a
 * pidfd and reads its /proc entries between two checks of the pidfd; IsStillTheConnectedProcess
 * later compares against what was stored then. Failures come back as -1, false or an empty string,
 * and a failed connect also keeps its errno for the caller.
 */
#include "LocalSocket.h"

#include <Poco/NumberParser.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace Velmora::Platform
{

namespace
{

int OpenPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool PidfdAlive(int pidfd)
{
    // Signal 0 is not delivered, only checked, so a process the caller may not signal counts as
    // not alive too.
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// The pid a pidfd stands for, from its fdinfo; -1 when the process is gone.
pid_t PidfdPid(int pidfd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line))
    {
        if (line.compare(0, 4, "Pid:") == 0)
        {
            int pid = -1;
            return Poco::NumberParser::tryParse(line.substr(4), pid) ? static_cast<pid_t>(pid) : -1;
        }
    }
    return -1;
}

std::string ReadLink(const std::string& path)
{
    char buffer[4096];
    // readlink adds no final zero, so the length it returns bounds the string.
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return std::string();
    return std::string(buffer, static_cast<std::size_t>(length));
}

} // namespace

int ConnectLocalSocket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a final zero byte, which the zeroed address already holds.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        // Callers tell a full queue from a missing service by errno, which close could overwrite.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const std::string& data, int stopFd, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole write; progress does not extend it.
    const Clock::time_point deadline = Clock::now() + timeout;
    std::size_t written = 0;
    while (written < data.size())
    {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (n > 0)
        {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
            const nfds_t count = stopFd >= 0 ? 2 : 1;
            // With a negative timeout this stays -1, which makes poll wait without limit.
            int wait = -1;
            if (timeout >= std::chrono::milliseconds(0))
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left < std::chrono::milliseconds(0))
                    return false;
                // The cast cuts fractions: 0.4 ms left becomes 0, and without the added 1 poll
                // would return at once and the loop would spin.
                wait = static_cast<int>(left.count()) + 1;
            }
            // After EINTR the revents are still zero, so the checks below fall through to another
            // send.
            if (::poll(fds, count, wait) < 0 && errno != EINTR)
                return false;
            if (count == 2 && (fds[1].revents & POLLIN) != 0)
                return false;
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bool ReadPeerCredentials(int fd, PeerCredentials& credentials)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0)
        return false;
    credentials.pid = peer.pid;
    credentials.uid = peer.uid;
    credentials.gid = peer.gid;
    credentials.executable.clear();
    credentials.startTime.clear();
    credentials.process.reset();

    // A pidfd from the socket names exactly the process that connected; without kernel
    // support, one opened from the pid is checked to still name a live process afterwards.
    int pidfd = -1;
    // getsockopt set length to what it wrote last time; it must again give the size of the buffer.
    length = sizeof(pidfd);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || pidfd < 0)
        pidfd = OpenPidfd(peer.pid);
    // Without a pidfd the ids still count, but executable and startTime stay empty.
    if (pidfd < 0)
        return true;
    // The last copy of the credentials to go closes the descriptor.
    credentials.process = std::shared_ptr<const int>(new int(pidfd), [](const int* held) {
        ::close(*held);
        delete held;
    });

    bool ok = PidfdPid(pidfd) == peer.pid;
    std::string executable;
    std::string startTime;
    if (ok)
    {
        // Kept in locals until the second check, so a failed one publishes neither value.
        executable = ReadLink("/proc/" + std::to_string(peer.pid) + "/exe");
        startTime = ProcessStartTime(peer.pid);
    }
    // Still alive after reading: the pid was not handed to another process meanwhile.
    ok = ok && PidfdAlive(pidfd) && PidfdPid(pidfd) == peer.pid;
    if (ok)
    {
        credentials.executable = executable;
        credentials.startTime = startTime;
    }
    return true;
}

bool IsStillTheConnectedProcess(const PeerCredentials& credentials)
{
    if (!credentials.process || credentials.startTime.empty() || credentials.pid <= 0)
        return false;
    const int pidfd = *credentials.process;
    // The pid is not given again while the pidfd's process lives (or waits to be reaped), and
    // the start time tells the two apart should it have been.
    return PidfdPid(pidfd) == credentials.pid && ProcessStartTime(credentials.pid) == credentials.startTime &&
           PidfdPid(pidfd) == credentials.pid;
}

std::string ProcessExecutable(pid_t pid)
{
    return ReadLink("/proc/" + std::to_string(pid) + "/exe");
}

std::string ProcessStartTime(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(in, line))
        return std::string();
    // The command name may hold blanks and parentheses: fields are counted after its last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::string();
    // Field 3 comes right after the last ')', hence the count starts there: in "7 (a) b) S 1" the
    // first word read is "S".
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index)
    {
        if (index == 22)
            return field;
    }
    return std::string();
}

std::string OwnExecutable()
{
    return ReadLink("/proc/self/exe");
}

} // namespace Velmora::Platform
