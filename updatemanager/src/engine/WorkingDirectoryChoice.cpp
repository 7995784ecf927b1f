#include "engine/WorkingDirectoryChoice.h"

#include "CLog.h"
#include "engine/UpdateManager.h"
#include "engine/WorkingDirectory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "update_manager";
constexpr const char* PersonalFolderName = "Velmora";
// Room for a lock file and the first bytes of a download: a folder without it ends the run at
// its first write, so it is passed over before anything starts.
constexpr off_t ProbeBytes = 64 * 1024;

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

// Makes the missing folders of the absolute path folder, outermost first, each 0700 as a cache
// folder is made. An existing one is left as it is; the caller checks the last.
Result MakeFolders(const std::string& folder)
{
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1))
    {
        const std::string part = end == std::string::npos ? folder : folder.substr(0, end);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        {
            const int code = errno;
            return Result::Failure("cannot create " + part + ": " + std::strerror(code));
        }
        if (end == std::string::npos)
            return Result::Success();
    }
}

// Nobody but this user (or root) may add or remove names in the folder that holds the personal
// working folder: otherwise the name could be taken, or the folder swapped, by someone else.
Result CheckHoldingFolder(const std::string& folder)
{
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0)
    {
        const int code = errno;
        return Result::Failure("cannot examine " + folder + ": " + std::strerror(code));
    }
    if (!S_ISDIR(info.st_mode))
        return Result::Failure(folder + " is not a directory");
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return Result::Failure(folder + " is owned by uid " + std::to_string(info.st_uid));
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return Result::Failure(folder + " is writable by group or others (mode " + mode + ")");
    }
    return Result::Success();
}

// Whether a file of ProbeBytes can be written in the held folder (read-only mounts, full disks
// and folders without write permission cannot); nothing is left behind.
Result Writable(const WorkingDirectory& folder)
{
    int fd = ::openat(folder.Descriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::string named;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    {
        // A file system without unnamed files: a name no one else uses, removed at once.
        named = ".velmora-probe-" + std::to_string(::getpid());
        fd = ::openat(folder.Descriptor(), named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    const int code = fd < 0 ? errno : ::posix_fallocate(fd, 0, ProbeBytes);
    if (fd >= 0)
        ::close(fd);
    if (!named.empty() && fd >= 0)
        ::unlinkat(folder.Descriptor(), named.c_str(), 0);
    if (code != 0)
        return Result::Failure("cannot write in " + folder.Path() + ": " + std::strerror(code));
    return Result::Success();
}

// Checks (making it when missing) the folder as WorkingDirectory does, and that it can be
// written in; a folder that could not be made, because the folder that would hold it is
// missing, is a failure here.
Result Usable(const std::string& path)
{
    WorkingDirectory folder(path);
    Result used = folder.Use(WorkingDirectory::WhenMissing::Create);
    if (used && folder.Descriptor() < 0)
        return Result::Failure("cannot create " + path + ": " + std::strerror(ENOENT));
    if (!used)
        return used;
    return Writable(folder);
}

Result UsablePersonal(const std::string& personal)
{
    if (personal.empty())
        return Result::Failure("no home folder is known for a working folder of this user's own");
    if (personal[0] != '/')
        return Result::Failure("the working folder " + personal + " is no absolute path");
    const std::string holder = ParentOf(personal);
    if (Result made = MakeFolders(holder); !made)
        return made;
    if (Result safe = CheckHoldingFolder(holder); !safe)
        return safe;
    return Usable(personal);
}

} // namespace

std::string WorkingDirectoryChoice::Notice() const
{
    if (!FellBack() || path.empty())
        return std::string();
    return sharedRefusal + "; working in " + path + " instead";
}

WorkingDirectoryChoice ChooseWorkingDirectory(const std::string& shared, const std::string& personal)
{
    WorkingDirectoryChoice choice;
    const Result sharedUsable = Usable(shared);
    if (sharedUsable)
    {
        choice.path = shared;
        return choice;
    }
    choice.sharedRefusal = sharedUsable.reason;

    const Result personalUsable = UsablePersonal(personal);
    if (!personalUsable)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "No working folder: " << choice.sharedRefusal << ", and " << personalUsable.reason);
        choice.result = Result::Failure(choice.sharedRefusal + ", and " + personalUsable.reason);
        return choice;
    }
    choice.path = personal;
    VELMORA_LOG(LogCategory, LogLevel::Warning, "Working folder: " << choice.Notice());
    return choice;
}

WorkingDirectoryChoice ChooseWorkingDirectory()
{
    return ChooseWorkingDirectory(SharedWorkingDirectory(), PersonalWorkingDirectory());
}

std::string SharedWorkingDirectory()
{
    // A test seam: tests and benches run the updater binary in folders of their own, so they
    // never touch the downloads a real run keeps in /tmp/Velmora. The folder still has to pass
    // every check the shared one does, and nothing run as root ever reads it.
    const char* overridden = std::getenv("VELMORA_WORKING_DIR");
    if (overridden != nullptr && overridden[0] == '/')
        return WithoutTrailingSlashes(overridden);
    return UpdateManager::DefaultWorkingDirectory;
}

std::string PersonalWorkingDirectory()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (cache != nullptr && cache[0] == '/')
        base = cache;
    else
    {
        const std::string home = HomeFolder();
        if (home.empty())
            return std::string();
        base = WithoutTrailingSlashes(home) + "/.cache";
    }
    base = WithoutTrailingSlashes(base);
    return (base == "/" ? std::string() : base) + "/" + PersonalFolderName;
}

} // namespace Velmora::UpdateManager
