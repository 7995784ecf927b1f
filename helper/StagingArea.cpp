/*
 * Creates private package copies in a root-owned directory and keeps the books on the disk room
 * they take. MakeCopy registers a new file; Reserve checks free space and the account's share,
 * then records a hold, which Release, GiveBack and Forget reduce as bytes are written, left unused
 * or deleted. m_reserved counts bytes promised but not yet written, while m_held and its split in
 * m_heldByAccount also include the written ones. m_lock guards the counts and live names, so a
 * check and its record are one step.
 */
#include "StagingArea.h"

#include "HelperLog.h"
#include "ServicePaths.h"
#include "StagedCopy.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace Velmora::Helper
{

namespace
{

const char* const kCopyPrefix = "package-";

std::string DescribeBytes(std::uint64_t bytes)
{
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes >= kMiB)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

} // namespace

StagingArea::StagingArea(std::string directory) : m_directory(std::move(directory))
{
}

StagingArea::~StagingArea() = default;

std::unique_ptr<StagedCopy> StagingArea::MakeCopy(std::string& reason)
{
    if (!Platform::MakeDirectories(m_directory, 0700) || !Platform::IsRootOwnedPrivateDirectory(m_directory))
    {
        reason = "the helper's staging directory is unusable";
        return nullptr;
    }
    std::string pattern = m_directory + "/" + kCopyPrefix + "XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Made and registered under the lock, so RemoveStale never sees a live copy it does not know.
    std::lock_guard<std::mutex> lock(m_lock);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
    {
        reason = "cannot make a private copy of the package";
        return nullptr;
    }
    const std::string path = name.data();
    const std::string base = path.substr(m_directory.size() + 1);
    m_live.insert(base);
    // The copy keeps a reference to this area and calls Forget when destroyed, so the area must
    // outlive it.
    return std::unique_ptr<StagedCopy>(new StagedCopy(*this, fd, path, base));
}

std::size_t StagingArea::RemoveStale()
{
    // Only a directory of root's own: anyone else could have put a link in its place.
    if (!Platform::IsRootOwnedPrivateDirectory(m_directory))
        return 0;
    std::size_t removed = 0;
    std::lock_guard<std::mutex> lock(m_lock);
    std::error_code error;
    for (std::filesystem::directory_iterator it(m_directory, error), end; !error && it != end; it.increment(error))
    {
        const std::string name = it->path().filename().string();
        if (m_live.count(name) != 0)
            continue;
        std::error_code ignored;
        if (std::filesystem::remove_all(it->path(), ignored) > 0)
            ++removed;
    }
    if (removed > 0)
        HelperSyslog(LOG_NOTICE, "removed " + std::to_string(removed) + " stale package copies from " + m_directory);
    return removed;
}

Result StagingArea::Reserve(int fd, std::uint64_t bytes, uid_t account)
{
    std::lock_guard<std::mutex> lock(m_lock);
    struct statvfs space
    {
    };
    if (::fstatvfs(fd, &space) != 0)
    {
        return Result::Failure("cannot tell how much room the helper has for the package");
    }
    const bool root = account == 0;
    const std::uint64_t unit = space.f_frsize;
    const std::uint64_t total = static_cast<std::uint64_t>(space.f_blocks) * unit;
    // Root may use its reserve; a user may not, nor the last share of the file system.
    const std::uint64_t free = static_cast<std::uint64_t>(root ? space.f_bfree : space.f_bavail) * unit;
    // Dividing before multiplying keeps the product from overflowing, at the cost of rounding
    // down.
    const std::uint64_t kept = root ? 0 : total / 100 * kFreeSpaceKeptPercent;
    // Promised bytes still look free to the file system, so they are subtracted here: with 100 GiB
    // free, 5 kept and 8 reserved, 87 remain.
    const std::uint64_t taken = kept + m_reserved;
    const std::uint64_t room = free > taken ? free - taken : 0;
    if (bytes > room)
    {
        return Result::Failure("not enough free space for the package (" + std::to_string(bytes) + " bytes; " +
                               DescribeBytes(room) + " may be used for it)");
    }
    const auto found = m_heldByAccount.find(account);
    const std::uint64_t held = found == m_heldByAccount.end() ? 0 : found->second;
    if (!root)
    {
        // What users could take with no copy in flight: the room now, and what the copies in
        // flight hold of it (written already, or reserved).
        const std::uint64_t written = m_held > m_reserved ? m_held - m_reserved : 0;
        // Adding back written bytes keeps the share steady while copies fill: 100 GiB of room with
        // 6 written is 94 free plus 6.
        const std::uint64_t usersRoom = (free > kept ? free - kept : 0) + written;
        const std::uint64_t share = usersRoom / 100 * kAccountSharePercent;
        if (held + bytes > share)
        {
            return Result::Failure("the package would take more room than one user may hold (" + std::to_string(bytes) +
                                   " bytes, " + DescribeBytes(held) + " held already; " + DescribeBytes(share) +
                                   " in all)");
        }
    }
    m_heldByAccount[account] = held + bytes;
    m_held += bytes;
    m_reserved += bytes;
    return Result::Success();
}

void StagingArea::Release(std::uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Only the promise ends here; m_held stays, since the written bytes occupy the disk until the
    // copy is gone. The clamp keeps the unsigned count from wrapping.
    m_reserved -= std::min(bytes, m_reserved);
}

void StagingArea::GiveBack(std::uint64_t bytes, uid_t account)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_reserved -= std::min(bytes, m_reserved);
    Unhold(account, bytes);
}

void StagingArea::Forget(const std::string& name, uid_t account, std::uint64_t held)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_live.erase(name);
    // The copy has already given back its unused room, so held is just the part it wrote.
    Unhold(account, held);
}

// Callers already hold m_lock, so it must not be locked again here. An account that reaches 0 is
// erased, leaving only those with a hold in the map.
void StagingArea::Unhold(uid_t account, std::uint64_t held)
{
    if (held == 0)
        return;
    m_held -= std::min(held, m_held);
    const auto of = m_heldByAccount.find(account);
    if (of != m_heldByAccount.end())
    {
        of->second -= std::min(held, of->second);
        if (of->second == 0)
            m_heldByAccount.erase(of);
    }
}

} // namespace Velmora::Helper
