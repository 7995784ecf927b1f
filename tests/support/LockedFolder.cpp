/*
 * Strips write permission from a folder on construction and restores it to mode 0755 on
 * destruction. For root it also sets the immutable attribute, and the folder counts as locked only
 * if that worked.
 */
#include "LockedFolder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Test
{

LockedFolder::LockedFolder(const std::string& folder) : m_folder(folder)
{
    ::chmod(m_folder.c_str(), 0555);
    if (::geteuid() == 0)
        m_immutable = SetImmutable(true);
    m_locked = ::geteuid() != 0 || m_immutable;
}

LockedFolder::~LockedFolder()
{
    // The attribute goes first, because the chmod below fails on an immutable folder.
    if (m_immutable)
        SetImmutable(false);
    ::chmod(m_folder.c_str(), 0755);
}

bool LockedFolder::SetImmutable(bool on)
{
    const int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done)
    {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace Velmora::Test
