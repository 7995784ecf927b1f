#include "SystemdService.h"

#include "ServicePaths.h"
#include "TrustedProgram.h"

#include "CLog.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace Velmora::Platform
{

namespace
{

bool IsUnitName(const std::string& label)
{
    if (label.empty() || label.size() > 200 || label[0] == '.')
        return false;
    for (char c : label)
    {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Absolute and free of control characters, which no unit file line can carry.
bool IsUsablePath(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.back() == ' ')
        return false;
    for (unsigned char c : path)
    {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// systemd expands "%" specifiers in both places where we write paths.
std::string EscapeSpecifiers(const std::string& value)
{
    std::string escaped;
    for (char c : value)
    {
        escaped += c;
        if (c == '%')
            escaped += '%';
    }
    return escaped;
}

// systemd refuses quotes and backslashes in a program name (its "special characters").
bool IsUsableExecutable(const std::string& path)
{
    return IsUsablePath(path) && path.find_first_of("\"'\\") == std::string::npos;
}

// The program word of an ExecStart= line (systemd expands no variables there): a blank would
// split the word, so such a path is quoted.
std::string ExecWord(const std::string& path)
{
    const std::string word = EscapeSpecifiers(path);
    return word.find_first_of(" ;") != std::string::npos ? "\"" + word + "\"" : word;
}

// The text of a file of at most limit bytes; false for a longer one, which cannot be the unit
// looked for.
bool ReadUnitFile(const std::string& path, std::size_t limit, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text.assign(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return !in.bad() && text.size() <= limit;
}

bool RunSystemctl(const std::string& systemctl, const std::vector<std::string>& arguments)
{
    std::string command = "systemctl";
    for (const std::string& argument : arguments)
        command += " " + argument;
    if (systemctl.empty() || systemctl[0] != '/')
    {
        VELMORA_LOG("install", LogLevel::Error, "Cannot run " << command << ": systemctl not found");
        return false;
    }

    std::vector<std::string> words{systemctl};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // No inherited variables: systemctl runs as root and must not be steered by the caller's.
    const ProgramEnd end = RunTrustedProgram(words, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"});
    if (!end.Succeeded())
    {
        if (end.started && !end.timedOut)
            VELMORA_LOG("install", LogLevel::Error,
                        command << " failed, " << (WIFEXITED(end.status) ? "exit status " : "signal ")
                                << (WIFEXITED(end.status) ? WEXITSTATUS(end.status) : WTERMSIG(end.status)));
        else
            VELMORA_LOG("install", LogLevel::Error, command << " failed: it " << end.Describe());
        return false;
    }
    return true;
}

} // namespace

bool SystemdIsRunning(const std::string& runtimeDirectory)
{
    struct stat info
    {
    };
    return ::lstat(runtimeDirectory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string ServiceUnitText(const std::string& label, const std::string& executable)
{
    if (!IsUnitName(label) || !IsUsableExecutable(executable))
        return std::string();
    // Type=simple: the helper serves in the foreground, so no forking and no PID file.
    return "[Unit]\n"
           "Description=Velmora Updater's install helper\n"
           "Documentation=man:velmora-updater(1)\n"
           "Requires=" +
           label +
           ".socket\n"
           "After=" +
           label +
           ".socket\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           ExecWord(executable) +
           " --serve\n"
           "LimitNOFILE=" +
           std::to_string(kServiceOpenFilesLimit) +
           "\n"
           "TasksMax=" +
           std::to_string(kServiceTasksLimit) +
           "\n"
           "TimeoutStopSec=" +
           std::to_string(kServiceStopTimeoutSeconds) + "\n";
}

std::string SocketUnitText(const std::string& label, const std::string& socketPath)
{
    if (!IsUnitName(label) || !IsUsablePath(socketPath))
        return std::string();
    // Any local user may ask: the helper's trust rests on the signature check, not the caller.
    return "[Unit]\n"
           "Description=Socket of Velmora Updater's install helper\n"
           "\n"
           "[Socket]\n"
           "ListenStream=" +
           EscapeSpecifiers(socketPath) +
           "\n"
           "SocketMode=0666\n"
           "DirectoryMode=0755\n"
           "RemoveOnStop=yes\n"
           "\n"
           "[Install]\n"
           "WantedBy=sockets.target\n";
}

std::string SystemctlPath()
{
    for (const char* candidate : {"/bin/systemctl", "/usr/bin/systemctl"})
    {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return std::string();
}

bool WriteSystemdUnits(const std::string& label, const std::string& executable, const std::string& socketPath,
                       const std::string& unitDirectory)
{
    const std::string service = ServiceUnitText(label, executable);
    const std::string socket = SocketUnitText(label, socketPath);
    if (service.empty() || socket.empty())
    {
        VELMORA_LOG("install", LogLevel::Error,
                    "No systemd units for label " << label << ", executable " << executable << ", socket "
                                                  << socketPath);
        return false;
    }
    // The socket last: it names the service, which must exist once systemd sees the socket.
    return WriteSystemFile(unitDirectory + "/" + label + ".service", service, 0644) &&
           WriteSystemFile(unitDirectory + "/" + label + ".socket", socket, 0644);
}

bool HasSystemdUnits(const std::string& label, const std::string& executable, const std::string& socketPath,
                     const std::string& unitDirectory)
{
    const std::string service = ServiceUnitText(label, executable);
    const std::string socket = SocketUnitText(label, socketPath);
    std::string installedService, installedSocket;
    return !service.empty() && !socket.empty() &&
           ReadUnitFile(unitDirectory + "/" + label + ".service", service.size(), installedService) &&
           ReadUnitFile(unitDirectory + "/" + label + ".socket", socket.size(), installedSocket) &&
           installedService == service && installedSocket == socket;
}

bool InstallSystemdUnits(const std::string& label, const std::string& executable, const std::string& socketPath,
                         const std::string& unitDirectory, const std::string& systemctl)
{
    return WriteSystemdUnits(label, executable, socketPath, unitDirectory) && StartSystemdUnits(label, systemctl);
}

bool StartSystemdUnits(const std::string& label, const std::string& systemctl)
{
    if (!IsUnitName(label))
        return false;
    return RunSystemctl(systemctl, {"daemon-reload"}) &&
           RunSystemctl(systemctl, {"enable", "--now", label + ".socket"}) &&
           RunSystemctl(systemctl, {"stop", label + ".service"});
}

bool StopSystemdService(const std::string& label, const std::string& systemctl)
{
    if (!IsUnitName(label))
        return false;
    return RunSystemctl(systemctl, {"stop", label + ".service"});
}

} // namespace Velmora::Platform
