#pragma once

#include "LocalSocket.h"
#include "Result.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace Velmora::Helper
{

class StagedCopy;

// The largest package the helper copies: far above any release, far below what would strain
// the file system root's copies live on.
constexpr std::uint64_t kMaxPackageSize = std::uint64_t{8} << 30;
// A reader that sends nothing for this long is ended: it runs as the caller, who can stop it.
constexpr std::chrono::milliseconds kReadIdleTimeout{30000};
// And a read takes at most this plus its size at kReadMinimumRate: a caller that lets its reader
// run a moment now and then keeps it from being idle, never its room and slot for long. 4 MiB/s
// is far below any disk's speed (the reader reads a local file), and gives the largest package
// about 35 minutes.
constexpr std::chrono::milliseconds kReadGrace{60000};
constexpr std::uint64_t kReadMinimumRate = std::uint64_t{4} << 20; // bytes per second

// The time limits of a read; the helper's own choice (tests shorten them), nothing a caller
// sends sets them.
struct ReadLimits
{
    std::chrono::milliseconds idle = kReadIdleTimeout;
    std::chrono::milliseconds grace = kReadGrace;
    std::uint64_t minimumRate = kReadMinimumRate;
};

// Reads a caller's package into a staged copy with the caller's own rights, and with limits
// the caller cannot move. A child process becomes the caller before it opens the path (so
// root resolves nothing on the caller's behalf), keeps no descriptor of the helper's, tells
// the size first, then streams the bytes through a pipe. The helper refuses before copying a
// package larger than kMaxPackageSize or than the room the staging area can spare, takes no
// byte beyond the announced size, and ends a reader that makes no progress for the idle
// time-out or is not done by its deadline (ReadLimits). Reads by several accounts run side by
// side, one at a time per account (root's are not counted): an account's subordinate uids are
// that account. Nothing here holds a lock while a caller's bytes are awaited.
class PackageReader
{
public:
    explicit PackageReader(std::chrono::milliseconds idleTimeout = kReadIdleTimeout);
    explicit PackageReader(ReadLimits limits);
    ~PackageReader();

    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

    // Fills copy (empty, not reserved yet) with the package at packagePath as peer reads it.
    // Fails with a reason for the caller when the package was refused or could not be read.
    Result Read(const Platform::PeerCredentials& peer, const std::string& packagePath, StagedCopy& copy) const;

    // Ends every read under way, and refuses every later one: the helper is stopping.
    void Stop();

private:
    const ReadLimits m_limits;
    // Accounts with a read under way.
    mutable std::mutex m_readingMutex;
    mutable std::set<uid_t> m_reading;
    // Readable once Stop was called; every read waits on it beside its pipe.
    int m_stopFd = -1;
};

} // namespace Velmora::Helper
