/*
 * Fills one staged file against a reservation: Reserve records the room with StagingArea, Append
 * spends it, EndReservation returns what is left, and the destructor removes the file and drops
 * the remaining hold.
 */
#include "StagedCopy.h"

#include "FileUtilities.h"
#include "StagingArea.h"

#include <unistd.h>

namespace Velmora::Helper
{

StagedCopy::StagedCopy(StagingArea& area, int fd, std::string path, std::string name)
    : m_area(area), m_fd(fd), m_path(std::move(path)), m_name(std::move(name))
{
}

StagedCopy::~StagedCopy()
{
    EndReservation();
    ::close(m_fd);
    ::unlink(m_path.c_str());
    m_area.Forget(m_name, m_account, m_held);
}

Result StagedCopy::Reserve(std::uint64_t size, uid_t account)
{
    if (m_reserved)
    {
        return Result::Failure("the package copy was already sized");
    }
    if (Result reserved = m_area.Reserve(m_fd, size, account); !reserved)
        return reserved;
    m_reserved = true;
    m_account = account;
    m_held = size;
    m_room = size;
    return Result::Success();
}

bool StagedCopy::Append(const char* data, std::size_t size)
{
    // Room is 0 until Reserve succeeds, so a non-empty append before it fails.
    if (size > m_room)
        return false;
    if (!WriteAll(m_fd, data, size))
        return false;
    m_room -= size;
    m_size += size;
    // What is on disk now shows in the file system's own count.
    m_area.Release(size);
    return true;
}

void StagedCopy::EndReservation()
{
    // With 100 bytes reserved and 60 appended, 40 go back and 60 stay held; a repeated call, as
    // from the destructor, gives back 0.
    m_area.GiveBack(m_room, m_account);
    m_held -= m_room;
    m_room = 0;
}

} // namespace Velmora::Helper
