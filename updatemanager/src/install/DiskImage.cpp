#include "install/DiskImage.h"

#include "CLog.h"
#include "records/DownloadConfirmation.h"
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

#include <cctype>
#include <cerrno>
#include <fstream>
#include <limits>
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

// "base" itself or "base-N" with N made of digits only.
bool IsMountPointName(const std::string& name, const std::string& base)
{
    if (name == base)
        return true;
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '-')
        return false;
    for (std::size_t i = base.size() + 1; i < name.size(); ++i)
    {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

// The process start time (clock ticks since boot, field 22 of /proc/PID/stat), or empty text.
std::string ProcessStartTime(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return std::string();
    // The command name (field 2) may hold spaces and parentheses: count after its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number)
    {
        if (number == 22)
            return field;
    }
    return std::string();
}

// The attaching process recorded in a marker ("pid=N" and "start=T" lines).
struct AttachRecord
{
    long pid = 0;
    std::string start;
};

// Reads the marker of mountPoint without following links; false when there is no regular
// marker file or it names no process.
bool ReadAttachRecord(const std::string& mountPoint, AttachRecord& record)
{
    const std::string path = mountPoint + "/" + kAttachMarker;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
    const std::string start = ProcessStartTime(record.pid);
    return !start.empty() && start != record.start;
}

// A folder (not a link) of the current user whose marker names an attaching process that
// has ended.
bool IsStaleMountPoint(const fs::path& candidate, AttachRecord& record)
{
    struct stat info
    {
    };
    if (::lstat(candidate.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    return ReadAttachRecord(candidate.string(), record) && HasEnded(record);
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
    std::string candidate = base;
    for (unsigned long counter = 1; fs::exists(fs::path(candidate)); ++counter)
        candidate = base + "-" + std::to_string(counter);
    return candidate;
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

bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint)
{
    VELMORA_LOG(kInstall, LogLevel::Info, "Mounting installer.");
    try
    {
        const fs::path image(imagePath);
        if (!fs::exists(image) || !fs::is_regular_file(image))
        {
            VELMORA_LOG(kInstall, LogLevel::Error, fs::path(imagePath) << " is not a valid file and cannot be mounted");
            return false;
        }
        if (fs::exists(fs::path(mountPoint)))
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "The target directory " << fs::path(mountPoint) << " already exists ");
            return false;
        }

        const std::string program = Platform::GetSystemToolPath(Platform::SystemTool::DiskImage);
        const std::vector<std::string> arguments{"attach", imagePath, "-mountpoint", mountPoint};
        VELMORA_LOG(kInstall, LogLevel::Debug, JoinCommandLine(program, arguments));
        const int status = RunProgram(program, arguments);
        VELMORA_LOG(kInstall, LogLevel::Debug, "Returned " << status);

        if (status == 0 && fs::exists(fs::path(mountPoint)))
        {
            VELMORA_LOG(kInstall, LogLevel::Debug, fs::path(mountPoint) << " has been succesfully mounted.");
            return true;
        }
        VELMORA_LOG(kInstall, LogLevel::Error,
                    "Failed to mount " << fs::path(mountPoint) << " (returned " << status << ")");
        return false;
    }
    catch (const fs::filesystem_error& error)
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "Failed to mount volume for installer: " << error.what());
        return false;
    }
}

void UnmountDiskImage(const std::string& mountPoint)
{
    try
    {
        if (!fs::exists(fs::path(mountPoint)))
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Cannot unmount " << fs::path(mountPoint) << " because the directory does not exist");
            return;
        }
        // Run directly rather than through a shell: the same command, without a shell
        // that could read anything into the path.
        const int status = RunProgram(Platform::GetSystemToolPath(Platform::SystemTool::Unmount), {"-f", mountPoint});
        if (status == 0 && !fs::exists(fs::path(mountPoint)))
        {
            VELMORA_LOG(kInstall, LogLevel::Debug, fs::path(mountPoint) << " unmounted succesfully");
            return;
        }
        VELMORA_LOG(kInstall, LogLevel::Error,
                    "Could not unmount " << fs::path(mountPoint) << " (returned " << status << ")");
    }
    catch (const fs::filesystem_error& error)
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "Failed to unmount" << fs::path(mountPoint) << ": " << error.what());
    }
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
