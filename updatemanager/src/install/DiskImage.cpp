#include "install/DiskImage.h"

#include "CLog.h"
#include "records/DownloadConfirmation.h"
#include "LocalSocket.h"
#include "Result.h"
#include "SystemTools.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/NumberParser.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* kInstall = "install";

// The extension of the last path segment, dot included; "." and ".." have none.
std::string FileNameExtension(const std::string& path)
{
    return fs::path(path).extension().string();
}

std::string JoinCommandLine(const std::string& program, const std::vector<std::string>& arguments)
{
    std::string line = program;
    for (const std::string& argument : arguments)
        line += " " + argument;
    return line;
}

// Written by the disk-image tool into every tree it attaches.
constexpr const char* kAttachMarker = ".velmora-attached";
// A tool line longer than this is logged in pieces, so no output grows memory without bound.
constexpr std::size_t kMaxToolLine = 4096;
// How often the wait for a tool looks whether it ended while its output stays open.
constexpr int kToolPollMs = 100;

// Sends what a tool prints to the install log, one log line per line of output.
class ToolOutput
{
public:
    explicit ToolOutput(std::string name) : m_name(std::move(name)) {}

    void Add(const char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
        {
            if (data[i] == '\n')
            {
                Flush();
                continue;
            }
            if (m_line.size() >= kMaxToolLine)
                Flush();
            m_line += data[i];
        }
    }

    void Flush()
    {
        if (!m_line.empty())
            VELMORA_LOG(kInstall, LogLevel::Debug, m_name << ": " << m_line);
        m_line.clear();
    }

private:
    std::string m_name;
    std::string m_line;
};

// Reads the tool's output until the tool has ended and returns POCO's exit code for it.
// The end of the output alone is not waited for: something the tool started and left
// running (a desktop application, say) may keep it open for as long as it lives.
int WaitWhileReading(const Poco::ProcessHandle& handle, const Poco::Pipe& pipe, ToolOutput& output)
{
    const int fd = pipe.readHandle();
    char buffer[4096];
    for (;;)
    {
        pollfd request{fd, POLLIN, 0};
        const int ready = ::poll(&request, 1, kToolPollMs);
        if (ready > 0)
        {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0)
            {
                output.Add(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            // End of output (or a broken pipe): the tool is ending.
            output.Flush();
            return handle.wait();
        }
        if (ready < 0 && errno != EINTR)
        {
            output.Flush();
            return handle.wait();
        }
        const int code = handle.tryWait();
        if (code != -1)
        {
            // Whatever is already written is still logged; nothing more is waited for.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ssize_t got = 0;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
                output.Add(buffer, static_cast<std::size_t>(got));
            output.Flush();
            return code;
        }
    }
}

// "base" itself, "base-N" with N made of digits only, or a name mkdtemp made from base.
bool IsMountPointName(const std::string& name, const std::string& base)
{
    if (name == base)
        return true;
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '-')
        return false;
    const std::string suffix = name.substr(base.size() + 1);
    const bool digits = suffix.find_first_not_of("0123456789") == std::string::npos;
    const bool unforeseen = suffix.size() + 1 == std::strlen(kUnforeseenMountPointSuffix) &&
                            std::all_of(suffix.begin(), suffix.end(),
                                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    return digits || unforeseen;
}

// The attaching process recorded in a marker ("pid=N" and "start=T" lines).
struct AttachRecord
{
    long pid = 0;
    std::string start;
};

// Reads the marker inside the open folder without following links; false when there is no
// regular marker file or it names no process.
bool ReadAttachRecord(int folder, AttachRecord& record)
{
    const int fd = ::openat(folder, kAttachMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    char buffer[256];
    ssize_t got = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0)
        return false;

    std::istringstream lines(std::string(buffer, static_cast<std::size_t>(got)));
    std::string line;
    while (std::getline(lines, line))
    {
        Poco::Int64 pid = 0;
        if (line.compare(0, 4, "pid=") == 0 && line.find_first_not_of("0123456789", 4) == std::string::npos &&
            Poco::NumberParser::tryParse64(line.substr(4), pid) && pid <= std::numeric_limits<pid_t>::max())
            record.pid = static_cast<long>(pid);
        else if (line.compare(0, 6, "start=") == 0)
            record.start = line.substr(6);
    }
    return record.pid > 0;
}

// A recorded process is gone when no process has its id any more, or when the one that
// has it now started at another time (the id was given again).
bool HasEnded(const AttachRecord& record)
{
    if (::kill(static_cast<pid_t>(record.pid), 0) != 0 && errno == ESRCH)
        return true;
    if (record.start.empty())
        return false;
    const std::string start = Platform::ProcessStartTime(static_cast<pid_t>(record.pid));
    return !start.empty() && start != record.start;
}

// A folder (not a link) of the current user whose marker names an attaching process that
// has ended. The folder is opened without following a link and examined through that handle:
// another user's entry, or anything a link leads to, is never read.
bool IsStaleMountPoint(const fs::path& candidate, AttachRecord& record)
{
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    const bool own = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
    const bool stale = own && ReadAttachRecord(fd, record) && HasEnded(record);
    ::close(fd);
    return stale;
}

// The mount points this process made for an image and has not attached yet, each with the
// identity of the folder made, so that only that very folder is used and removed again.
struct MadeFolder
{
    dev_t device = 0;
    ino_t inode = 0;
};

std::mutex& MadeLock()
{
    static std::mutex lock;
    return lock;
}

std::map<std::string, MadeFolder>& MadeMountPoints()
{
    static std::map<std::string, MadeFolder> made;
    return made;
}

// Makes path with one exclusive mkdir (it follows nothing: whatever stands at the name, a
// dangling link or a loop included, fails it with EEXIST) and remembers it. 0 or the errno.
int MakeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0)
        return errno;
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
        return errno;
    std::lock_guard<std::mutex> lock(MadeLock());
    MadeMountPoints()[path] = MadeFolder{info.st_dev, info.st_ino};
    return 0;
}

// Whether path still names the folder MakeFolder made there.
bool IsMadeFolder(const std::string& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    std::lock_guard<std::mutex> lock(MadeLock());
    const auto found = MadeMountPoints().find(path);
    return found != MadeMountPoints().end() && found->second.device == info.st_dev &&
           found->second.inode == info.st_ino;
}

void ForgetMadeFolder(const std::string& path)
{
    std::lock_guard<std::mutex> lock(MadeLock());
    MadeMountPoints().erase(path);
}

// Removes the mount point made for an attach that did not happen, if it is still the empty
// folder made (rmdir removes nothing else), and forgets it.
void RemoveMadeFolder(const std::string& path)
{
    if (IsMadeFolder(path))
        ::rmdir(path.c_str());
    ForgetMadeFolder(path);
}

// Makes the missing folders that hold path (hdiutil's "mkdir -p" of the parent); the parent of
// an absolute path under "/" always exists.
Result MakeParents(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    if (parent.empty())
        return Result::Success();
    boost::system::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return Result::Failure("cannot create " + parent.string() + ": " + error.message());
    return Result::Success();
}

} // namespace

std::string GetInstallerType(const std::string& installerPath)
{
    const std::string fallback = FileNameExtension(installerPath);
    const std::string confirmPath = ConfirmPathFor(installerPath);
    std::string text;
    std::string reason;
    switch (ReadConfirmText(confirmPath, text, reason))
    {
    case ConfirmTextRead::Missing:
        return fallback;
    case ConfirmTextRead::Refused:
        VELMORA_LOG(kInstall, LogLevel::Warning,
                    "Ignoring confirm file " << confirmPath << "(" << reason << "); the file name decides the type");
        return fallback;
    case ConfirmTextRead::Read:
        break;
    }
    try
    {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var document = parser.parse(text);
        const Poco::JSON::Object::Ptr object = document.extract<Poco::JSON::Object::Ptr>();
        if (!object || !object->has("extension"))
            return fallback;
        const Poco::Dynamic::Var extension = object->get("extension");
        if (!extension.isString())
            return fallback;
        const std::string recorded = extension.convert<std::string>();
        return recorded.empty() ? fallback : recorded;
    }
    catch (const Poco::Exception&)
    {
        return fallback;
    }
    catch (const std::exception&)
    {
        return fallback;
    }
}

std::string MakeMountPoint(const std::string& base)
{
    if (base.empty())
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "No mount-point base to make a mount point with");
        return std::string();
    }
    if (const Result parents = MakeParents(base); !parents)
    {
        VELMORA_LOG(kInstall, LogLevel::Error,
                    "Cannot make a mount point for " << fs::path(base) << ": " << parents.reason);
        return std::string();
    }
    for (unsigned long counter = 0; counter < kMountPointNames; ++counter)
    {
        const std::string candidate = counter == 0 ? base : base + "-" + std::to_string(counter);
        const int code = MakeFolder(candidate);
        if (code == 0)
            return candidate;
        if (code != EEXIST)
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Cannot make the mount point " << fs::path(candidate) << ": " << std::strerror(code));
            return std::string();
        }
        VELMORA_LOG(kInstall, LogLevel::Info,
                    "Mount point " << fs::path(candidate) << " is taken; trying the next name");
    }
    // Anyone may take every name above (1000 folders are one command), so the last try is a name
    // nobody can foresee, made with one exclusive call all the same.
    std::string pattern = base + kUnforeseenMountPointSuffix;
    if (::mkdtemp(pattern.data()) != nullptr)
    {
        struct stat info
        {
        };
        if (::lstat(pattern.c_str(), &info) == 0)
        {
            std::lock_guard<std::mutex> lock(MadeLock());
            MadeMountPoints()[pattern] = MadeFolder{info.st_dev, info.st_ino};
            VELMORA_LOG(kInstall, LogLevel::Warning,
                        fs::path(base) << " and the next " << (kMountPointNames - 1)
                                       << " names are all taken; attaching at " << fs::path(pattern));
            return pattern;
        }
    }
    VELMORA_LOG(kInstall, LogLevel::Error,
                "No mount point could be made: " << fs::path(base) << " and the next " << (kMountPointNames - 1)
                                                 << " names are all taken, and " << fs::path(pattern)
                                                 << " neither: " << std::strerror(errno));
    return std::string();
}

void DetachStaleMountPoints(const std::string& base)
{
    const fs::path basePath(base);
    const std::string baseName = basePath.filename().string();
    boost::system::error_code error;
    fs::directory_iterator entry(basePath.parent_path(), error);
    if (error)
        return;
    std::vector<fs::path> stale;
    for (fs::directory_iterator end; entry != end; entry.increment(error))
    {
        if (error)
            break;
        AttachRecord record;
        if (!IsMountPointName(entry->path().filename().string(), baseName) || !IsStaleMountPoint(entry->path(), record))
            continue;
        VELMORA_LOG(kInstall, LogLevel::Info,
                    "Detaching " << entry->path() << ", left attached by process " << record.pid << " which has ended");
        stale.push_back(entry->path());
    }
    // Detached after the listing, so that the folder is not changed while it is read.
    for (const fs::path& path : stale)
        UnmountDiskImage(path.string());
}

int RunProgram(const std::string& program, const std::vector<std::string>& arguments)
{
    // POCO's child reports a failed exec only as an exit code of its own.
    if (program.empty() || ::access(program.c_str(), X_OK) != 0)
        return 127 * 256;
    try
    {
        // One pipe for both streams keeps the tool's lines in the order it wrote them.
        Poco::Pipe output;
        Poco::ProcessHandle handle = Poco::Process::launch(program, arguments, nullptr, &output, &output);
        ToolOutput log(fs::path(program).filename().string());
        const int code = WaitWhileReading(handle, output, log);
        // POCO gives the exit code, or 256 + the signal number when the program was killed.
        if (code > 256)
            return code - 256;
        return code * 256;
    }
    catch (const Poco::Exception&)
    {
        return 127 * 256;
    }
}

namespace
{

// Whether a volume is attached at mountPoint: a folder (not a link) that is a mount of its own
// (another device than its parent's) or that carries the disk-image tool's marker. A tool that
// ends well without attaching anything leaves only the empty folder made for it.
bool IsAttached(const std::string& mountPoint)
{
    struct stat info
    {
    };
    struct stat parent
    {
    };
    if (::lstat(mountPoint.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    const std::string parentPath = fs::path(mountPoint).parent_path().string();
    if (::stat(parentPath.empty() ? "." : parentPath.c_str(), &parent) == 0 && parent.st_dev != info.st_dev)
        return true;
    const std::string marker = mountPoint + "/" + kAttachMarker;
    return ::lstat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// MountDiskImage's steps; a false result leaves a mount point made for the image to the caller
// to remove.
bool AttachDiskImage(const std::string& imagePath, const std::string& mountPoint)
{
    struct stat info
    {
    };
    const int imageCode = ::stat(imagePath.c_str(), &info) == 0 ? 0 : errno;
    if (imageCode != 0 && imageCode != ENOENT && imageCode != ENOTDIR)
    {
        VELMORA_LOG(kInstall, LogLevel::Error,
                    "Failed to mount volume for installer: cannot examine " << fs::path(imagePath) << ": "
                                                                            << std::strerror(imageCode));
        return false;
    }
    if (imageCode != 0 || !S_ISREG(info.st_mode))
    {
        VELMORA_LOG(kInstall, LogLevel::Error, fs::path(imagePath) << " is not a valid file and cannot be mounted");
        return false;
    }
    if (mountPoint.empty())
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "No mount point to attach " << fs::path(imagePath) << " at");
        return false;
    }

    // Only the empty folder this process made for the image, or one made now; never anything
    // that stood there before, nor what a link there leads to.
    if (::lstat(mountPoint.c_str(), &info) == 0)
    {
        boost::system::error_code error;
        if (!IsMadeFolder(mountPoint) || !fs::is_empty(fs::path(mountPoint), error) || error)
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "The target directory " << fs::path(mountPoint) << " already exists ");
            return false;
        }
    }
    else if (errno != ENOENT)
    {
        const int code = errno;
        VELMORA_LOG(kInstall, LogLevel::Error,
                    "Failed to mount volume for installer: cannot examine " << fs::path(mountPoint) << ": "
                                                                            << std::strerror(code));
        return false;
    }
    else
    {
        const Result parents = MakeParents(mountPoint);
        if (!parents)
        {
            VELMORA_LOG(kInstall, LogLevel::Error, "Failed to mount volume for installer: " << parents.reason);
            return false;
        }
        const int code = MakeFolder(mountPoint);
        if (code == EEXIST)
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "The target directory " << fs::path(mountPoint) << " already exists ");
            return false;
        }
        if (code != 0)
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Failed to mount volume for installer: cannot create " << fs::path(mountPoint) << ": "
                                                                               << std::strerror(code));
            return false;
        }
    }

    const std::string program = Platform::GetSystemToolPath(Platform::SystemTool::DiskImage);
    const std::vector<std::string> arguments{"attach", imagePath, "-mountpoint", mountPoint};
    VELMORA_LOG(kInstall, LogLevel::Debug, JoinCommandLine(program, arguments));
    const int status = RunProgram(program, arguments);
    VELMORA_LOG(kInstall, LogLevel::Debug, "Returned " << status);

    if (status == 0 && IsAttached(mountPoint))
    {
        VELMORA_LOG(kInstall, LogLevel::Debug, fs::path(mountPoint) << " has been succesfully mounted.");
        return true;
    }
    VELMORA_LOG(kInstall, LogLevel::Error,
                "Failed to mount " << fs::path(mountPoint) << " (returned " << status << ")");
    return false;
}

} // namespace

bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint)
{
    VELMORA_LOG(kInstall, LogLevel::Info, "Mounting installer.");
    bool mounted = false;
    try
    {
        mounted = AttachDiskImage(imagePath, mountPoint);
    }
    catch (const std::exception& error)
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "Failed to mount volume for installer: " << error.what());
    }
    if (mounted)
        ForgetMadeFolder(mountPoint);
    else
        RemoveMadeFolder(mountPoint);
    return mounted;
}

void UnmountDiskImage(const std::string& mountPoint)
{
    struct stat info
    {
    };
    if (::lstat(mountPoint.c_str(), &info) != 0)
    {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR)
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Cannot unmount " << fs::path(mountPoint) << " because the directory does not exist");
        else
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Failed to unmount" << fs::path(mountPoint) << ": " << std::strerror(code));
        return;
    }
    // Run directly rather than through a shell: the same command, without a shell that could
    // read anything into the path. The tool detaches only a volume the disk-image tool made.
    const int status = RunProgram(Platform::GetSystemToolPath(Platform::SystemTool::Unmount), {"-f", mountPoint});
    if (status == 0 && ::lstat(mountPoint.c_str(), &info) != 0 && errno == ENOENT)
    {
        VELMORA_LOG(kInstall, LogLevel::Debug, fs::path(mountPoint) << " unmounted succesfully");
        return;
    }
    VELMORA_LOG(kInstall, LogLevel::Error,
                "Could not unmount " << fs::path(mountPoint) << " (returned " << status << ")");
}

std::string FindFileWithExtension(const std::string& directory, const std::string& extension)
{
    std::string found;
    try
    {
        const fs::path folder(directory);
        if (!fs::exists(folder))
            return found;
        for (fs::directory_iterator entry(folder), end; entry != end; ++entry)
        {
            if (!fs::is_regular_file(entry->path()))
                continue;
            const std::string path = entry->path().string();
            const std::size_t dot = path.rfind('.');
            const bool matches = dot != std::string::npos && path.compare(dot + 1, std::string::npos, extension) == 0;
            VELMORA_LOG("update_manager", LogLevel::Debug,
                        path << (matches ? " has " : " does not have ") << " the extension " << extension);
            if (matches)
            {
                found = path;
                break;
            }
        }
    }
    catch (const fs::filesystem_error& error)
    {
        VELMORA_LOG("update_manager", LogLevel::Error,
                    "Error when trying to find file with extension " << extension << " in directory "
                                                                     << fs::path(directory) << " : " << error.what());
    }
    return found;
}

} // namespace Velmora::UpdateManager
