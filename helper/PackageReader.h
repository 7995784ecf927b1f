#pragma once

#include "LocalSocket.h"
#include "Result.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace Velmora::Helper
{

class StagedCopy;

// The largest package the helper copies: far above any release, far below what would strain
// the file system root's copies live on.
constexpr std::uint64_t kMaxPackageSize = std::uint64_t{8} << 30;
// A reader that sends nothing for this long is ended: it runs as the caller, who can stop it.
constexpr std::chrono::milliseconds kReadIdleTimeout{30000};

// Reads a caller's package into a staged copy with the caller's own rights, and with limits
// the caller cannot move. A child process becomes the caller before it opens the path (so
// root resolves nothing on the caller's behalf), keeps no descriptor of the helper's, tells
// the size first, then streams the bytes through a pipe. The helper refuses before copying a
// package larger than kMaxPackageSize or than the room the staging area can spare, takes no
// byte beyond the announced size, and ends a reader that makes no progress for the idle
// time-out. Reads by several callers run side by side; nothing here holds a lock while a
// caller's bytes are awaited.
class PackageReader
{
public:
    // idleTimeout is the helper's own choice (tests shorten it); nothing a caller sends sets it.
    explicit PackageReader(std::chrono::milliseconds idleTimeout = kReadIdleTimeout);
    ~PackageReader();

    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

    // Fills copy (empty, not reserved yet) with the package at packagePath as peer reads it.
    // Fails with a reason for the caller when the package was refused or could not be read.
    Result Read(const Platform::PeerCredentials& peer, const std::string& packagePath, StagedCopy& copy) const;

    // Ends every read under way, and refuses every later one: the helper is stopping.
    void Stop();

private:
    const std::chrono::milliseconds m_idleTimeout;
    // Readable once Stop was called; every read waits on it beside its pipe.
    int m_stopFd = -1;
};

} // namespace Velmora::Helper
