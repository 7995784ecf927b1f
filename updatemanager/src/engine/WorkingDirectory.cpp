/*
 * Opens the download folder, checks it through the open descriptor, and remembers its device and
 * inode numbers so that later uses can tell whether the path still leads to the same folder. Use
 * is the way in: it goes to Open while no descriptor is held and to StillTheSame afterwards.
 * Refusals are logged and returned as a failed Result, and the destructor closes the descriptor.
 */
#include "engine/WorkingDirectory.h"

#include "CLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "update_manager";

Result Refuse(const std::string& path, const char* problem, std::string reason)
{
    VELMORA_LOG(LogCategory, LogLevel::Error, "Can't create download dir '\"" << path << "\"': " << problem);
    return Result::Failure(std::move(reason));
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

WorkingDirectory::~WorkingDirectory()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

Result WorkingDirectory::Use(WhenMissing whenMissing)
{
    if (m_path.empty())
        return Result::Success();
    return m_descriptor >= 0 ? StillTheSame() : Open(whenMissing);
}

Result WorkingDirectory::Open(WhenMissing whenMissing)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(m_path.c_str(), flags);
    if (fd < 0 && errno == ENOENT)
    {
        struct stat parent;
        // Success here leaves m_descriptor negative, so the next Use tries Open again.
        if (whenMissing == WhenMissing::Skip || ::stat(ParentOf(m_path).c_str(), &parent) != 0 ||
            !S_ISDIR(parent.st_mode))
            return Result::Success();
        // EEXIST means that something appeared at the path since the first open; the second open
        // decides whether it is acceptable.
        if (::mkdir(m_path.c_str(), 0700) != 0 && errno != EEXIST)
        {
            const int code = errno;
            return Refuse(m_path, std::strerror(code), "cannot create " + m_path + ": " + std::strerror(code));
        }
        // Opened by name again: whatever now stands there is checked like a folder found.
        fd = ::open(m_path.c_str(), flags);
    }
    if (fd < 0)
    {
        // Saved first because lstat may overwrite errno.
        const int code = errno;
        struct stat info;
        if (::lstat(m_path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return Refuse(m_path, "it is a symbolic link", m_path + " is a symbolic link");
        if (code == ENOTDIR)
            return Refuse(m_path, "it is not a directory", m_path + " is not a directory");
        return Refuse(m_path, std::strerror(code), "cannot examine " + m_path + ": " + std::strerror(code));
    }

    struct stat info;
    const char* problem = nullptr;
    std::string reason;
    // Asks the descriptor, not the path, so the answers describe the opened folder even if the
    // name is switched meanwhile.
    if (::fstat(fd, &info) != 0)
    {
        problem = std::strerror(errno);
        reason = "cannot examine " + m_path + ": " + problem;
    }
    else if (info.st_uid != ::geteuid())
    {
        problem = "it belongs to another user";
        reason = m_path + " is owned by uid " + std::to_string(info.st_uid);
    }
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        problem = "it is writable by group or others";
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        reason = m_path + " is writable by group or others (mode " + mode + ")";
    }
    if (problem)
    {
        ::close(fd);
        return Refuse(m_path, problem, reason);
    }
    // Stored only after every check has passed, so a refused folder is never held.
    m_descriptor = fd;
    m_device = info.st_dev;
    m_inode = info.st_ino;
    return Result::Success();
}

Result WorkingDirectory::StillTheSame() const
{
    struct stat info;
    // With lstat, a symbolic link fails S_ISDIR even if it points to the original folder.
    if (::lstat(m_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == m_device &&
        info.st_ino == m_inode)
        return Result::Success();
    VELMORA_LOG(LogCategory, LogLevel::Error,
                "Download dir '\"" << m_path << "\"' is not the folder checked before: left alone");
    return Result::Failure(m_path + " was replaced after it was checked");
}

} // namespace Velmora::UpdateManager
