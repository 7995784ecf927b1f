#pragma once

#include "Result.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Velmora::Helper
{

class StagedCopy;

// A non-root caller's copy must leave this share of the file system free, on top of root's
// reserve: the copy is written by root, so nothing but this check keeps a user from filling
// the disk that root's own services need.
constexpr std::uint64_t kFreeSpaceKeptPercent = 5;
// The copies in flight of one account (a user with its subordinate uids; root is not held to
// it) take at most this share of what users may take in all, so that one whose reader stalls,
// or whose install waits, never leaves another user's update without room.
constexpr std::uint64_t kAccountSharePercent = 50;

// The helper's root-owned directory of private package copies. It knows which copies belong
// to requests in flight, so that everything else found there (left by a helper that was killed)
// can be removed, and how many bytes those requests announced but have not written yet, so that
// copies made side by side cannot together fill the file system.
class StagingArea
{
public:
    explicit StagingArea(std::string directory);
    ~StagingArea();

    StagingArea(const StagingArea&) = delete;
    StagingArea& operator=(const StagingArea&) = delete;

    // A new empty copy for one request, removed when the handle is destroyed; null, with the
    // reason, when the directory is not root's own or no file can be made there.
    std::unique_ptr<StagedCopy> MakeCopy(std::string& reason);

    // Removes everything in the directory that no copy in flight owns. Returns how many
    // entries were removed.
    std::size_t RemoveStale();

private:
    friend class StagedCopy;

    // Sets aside room for bytes more on the file system of fd: only what is free beyond the
    // copies in flight, and for a non-root account beyond root's reserve and the kept share, and
    // within the account's share. The account holds the bytes until Forget.
    Result Reserve(int fd, std::uint64_t bytes, uid_t account);
    // Bytes reserved earlier are written now: they show in the file system's own count.
    void Release(std::uint64_t bytes);
    // Bytes reserved earlier that will never be written, no longer held by account either.
    void GiveBack(std::uint64_t bytes, uid_t account);
    // The copy is gone: its name and the bytes its account held for it.
    void Forget(const std::string& name, uid_t account, std::uint64_t held);
    void Unhold(uid_t account, std::uint64_t held); // under m_lock

    const std::string m_directory;
    std::mutex m_lock;
    std::set<std::string> m_live; // names of the copies in flight
    std::uint64_t m_reserved = 0; // announced by copies in flight and not written yet
    std::uint64_t m_held = 0;     // announced by copies in flight, written or not
    std::map<uid_t, std::uint64_t> m_heldByAccount;
};

} // namespace Velmora::Helper
