/*
 * Takes an exclusive, non-blocking flock on a per-SKU file so that a second updater for the same
 * SKU in the same folder is turned away. Acquire has the folder checked, opens the file relative
 * to that folder's descriptor, verifies what it opened and then locks it. The object owns the
 * descriptor, and closing it gives up the lock while the file itself stays on disk.
 */
#include "SkuLock.h"

#include "CLog.h"
#include "engine/WorkingDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Velmora::Updater
{

SkuLock::~SkuLock()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

std::string SkuLock::FileName(const std::string& sku)
{
    std::string name = ".";
    for (const char c : sku)
    {
        // A plain char may be negative, which would print more than two hex digits below.
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '.' ||
            c == '_' || c == '-' || c == '+')
        {
            name.push_back(c);
        }
        else
        {
            // Room for '%', two digits and the terminator. '%' is itself escaped, so "a/b" gives
            // ".a%2Fb.lock" while "a%2Fb" gives ".a%252Fb.lock".
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(byte));
            name += escaped;
        }
    }
    return name + ".lock";
}

Result SkuLock::Acquire(const std::string& workingDirectory, const std::string& sku)
{
    // The lock file lives in the folder installers are staged in, so that folder must be
    // trusted before anything is created in it; the file is made in the folder checked.
    UpdateManager::WorkingDirectory folder(workingDirectory);
    Result prepared = folder.Use(UpdateManager::WorkingDirectory::WhenMissing::Create);
    if (!prepared)
        return prepared;
    if (folder.Descriptor() < 0)
        return Result::Failure("cannot create " + workingDirectory);

    const std::string name = FileName(sku);
    const std::string path = workingDirectory + "/" + name;
    // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from
    // waiting on a special file before its type is checked.
    const int fd =
        ::openat(folder.Descriptor(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
    {
        const int error = errno;
        VELMORA_LOG("init", LogLevel::Error, "Cannot open the lock file " << path << ": " << std::strerror(error));
        return Result::Failure("cannot open " + path + ": " + std::strerror(error));
    }
    struct stat info;
    // Asks the open descriptor, not the path, so the file checked is the one locked.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    {
        ::close(fd);
        VELMORA_LOG("init", LogLevel::Error, "The lock file " << path << " is not this user's regular file");
        return Result::Failure(path + " is not this user's regular file");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
        {
            VELMORA_LOG("init", LogLevel::Notice, "Another updater holds " << path);
            return Result::Failure("another updater for " + sku + " is running");
        }
        VELMORA_LOG("init", LogLevel::Error, "Cannot lock " << path << ": " << std::strerror(error));
        return Result::Failure("cannot lock " + path + ": " + std::strerror(error));
    }
    // An earlier lock is let go only once the new one is held, so a failed call leaves it in
    // place. Repeating the same SKU and folder while holding the lock fails above, since flock
    // treats separate opens as rivals.
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = fd;
    return Result::Success();
}

} // namespace Velmora::Updater
