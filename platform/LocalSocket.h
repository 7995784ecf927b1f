#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace Velmora::Platform
{

// Who is at the other end of a local socket, as the kernel reports it.
struct PeerCredentials
{
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // The account uid counts for in per-user limits (see SubordinateAccounts); uid when unset.
    uid_t account = static_cast<uid_t>(-1);
    std::string executable; // resolved from the peer process; empty when unknown
    // When the process that connected started (see ProcessStartTime), taken with its pidfd when
    // the connection was read; empty when it had gone by then.
    std::string startTime;
    // A pidfd of that process, held for the connection's life, so that whether pid still names
    // it can be told later; null when none could be had.
    std::shared_ptr<const int> process;

    uid_t Account() const { return account == static_cast<uid_t>(-1) ? uid : account; }
};

// WriteAll waits for room as long as it takes.
constexpr std::chrono::milliseconds kNoWriteTimeout{-1};

// Non-blocking, close-on-exec stream socket connected to path; -1 when nobody listens there,
// with errno telling why (EAGAIN: the listener's queue is full).
int ConnectLocalSocket(const std::string& path);

// Writes all of data to the non-blocking socket fd, waiting for room as needed. Gives up (false)
// when the peer is gone, stopFd becomes readable (-1: no stop descriptor) or the peer has not
// taken it all within timeout.
bool WriteAll(int fd, const std::string& data, int stopFd, std::chrono::milliseconds timeout = kNoWriteTimeout);

// Reads uid, gid, pid, the executable and the start time of the peer. Both are taken through a
// pidfd of the peer (from the socket itself where the kernel offers it), and the pidfd is checked
// afterwards, so a peer that exits and has its pid reused cannot pass for another program or
// lend its pid to another process's start time; the pidfd is kept in credentials.process.
// False when the kernel reports no credentials; the executable stays empty when it cannot be
// established (for instance a process of another user, seen by a user).
bool ReadPeerCredentials(int fd, PeerCredentials& credentials);

// Whether credentials.pid still names the very process that connected: its pidfd says it has
// not ended and the pid's start time is the one read at connect. False when either is unknown.
bool IsStillTheConnectedProcess(const PeerCredentials& credentials);

// The executable a live process runs, "" when unknown.
std::string ProcessExecutable(pid_t pid);

// When a process started (field 22 of /proc/PID/stat, in clock ticks since boot), so that a pid
// given again to another process is not taken for the first; "" when the process is gone.
std::string ProcessStartTime(pid_t pid);

// The path of the running executable.
std::string OwnExecutable();

} // namespace Velmora::Platform
