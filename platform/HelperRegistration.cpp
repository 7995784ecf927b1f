#include "HelperRegistration.h"

#include "BundleResources.h"
#include "LocalSocket.h"
#include "PolicyKitAction.h"
#include "ServicePaths.h"
#include "SystemTools.h"
#include "SystemdService.h"

#include "CLog.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/Process.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace Velmora::Platform
{

namespace
{

constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);

std::string ProgramName(const std::string& label)
{
    const std::size_t dot = label.find_last_of('.');
    return dot == std::string::npos ? label : label.substr(dot + 1);
}

bool ReadWholeFile(const std::string& path, std::string& contents)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    contents = buffer.str();
    return !in.bad();
}

pid_t ReadPidFile(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    int pid = 0;
    if (!(in >> text) || !Poco::NumberParser::tryParse(text, pid, '\0') || pid <= 0)
        return -1;
    return static_cast<pid_t>(pid);
}

// Waits for the process behind pidfd to end.
bool WaitForExit(int pidfd, std::chrono::milliseconds limit)
{
    pollfd fd{pidfd, POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(limit.count())) > 0;
}

// The executable of pid when it still is the installed helper (not a replaced, deleted copy).
bool RunsExecutable(pid_t pid, const std::string& executable)
{
    std::string running = ProcessExecutable(pid);
    const std::string deleted = " (deleted)";
    if (running.size() > deleted.size() &&
        running.compare(running.size() - deleted.size(), deleted.size(), deleted) == 0)
        running.resize(running.size() - deleted.size());
    return running == executable;
}

// Starts the helper where no service manager does it for us. Its diagnostics go to syslog,
// so it needs no file of its own and keeps no descriptor of ours.
bool StartDetached(const std::string& executable)
{
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<char> path(executable.begin(), executable.end());
    path.push_back('\0');
    char serve[] = "--serve";
    char* const argv[] = {path.data(), serve, nullptr};
    // A clean environment; only the socket directory of a private test layout is passed on.
    std::vector<std::string> variables{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (const char* services = std::getenv("VELMORA_SERVICE_DIR"); services != nullptr && *services != '\0')
        variables.push_back(std::string("VELMORA_SERVICE_DIR=") + services);
    std::vector<char*> environment;
    for (std::string& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);

    // Forked by hand: Poco::Process adds to the caller's environment but cannot replace it,
    // and cannot detach the child into a session of its own.
    const pid_t child = ::fork();
    if (child < 0)
    {
        if (nullFd >= 0)
            ::close(nullFd);
        return false;
    }
    if (child == 0)
    {
        ::setsid();
        // A second fork so the helper is nobody's child and outlives this program.
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        if (nullFd >= 0)
        {
            ::dup2(nullFd, 0);
            ::dup2(nullFd, 1);
            ::dup2(nullFd, 2);
        }
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv, environment.data());
        ::_exit(127);
    }
    if (nullFd >= 0)
        ::close(nullFd);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WaitUntilAnswering(const std::string& label, const std::string& executable)
{
    const std::string socketPath = ServiceSocketPath(label, ServiceScope::Privileged);
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const int fd = ConnectLocalSocket(socketPath);
        if (fd >= 0)
        {
            PeerCredentials peer;
            const bool ours = ReadPeerCredentials(fd, peer) && peer.uid == 0 && peer.executable == executable;
            ::close(fd);
            if (ours)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool RunThroughPolicyKit(const Authorization& authorization, const std::string& helper)
{
    // pkexec clears the environment itself, so the caller's may be handed on as it is.
    int status = -1;
    try
    {
        Poco::ProcessHandle handle = Poco::Process::launch(authorization.PkexecPath(), {helper, "--register"});
        status = handle.wait();
    }
    catch (const Poco::Exception& error)
    {
        VELMORA_LOG("install", LogLevel::Error, "Cannot run pkexec: " << error.displayText());
        return false;
    }
    // pkexec: 126 when the user dismissed the prompt, 127 when not authorised.
    if (status != 0)
    {
        VELMORA_LOG("install", LogLevel::Error, "Helper registration through pkexec failed, status " << status);
        return false;
    }
    return true;
}

// Copies one bundle file into the helper's directory; false (logged) when it cannot.
bool InstallFile(const std::string& source, const std::string& destination, mode_t mode)
{
    std::string contents;
    if (!ReadWholeFile(source, contents) || contents.empty())
    {
        VELMORA_LOG("install", LogLevel::Error, "Helper file " << source << " missing or unreadable");
        return false;
    }
    if (!WriteSystemFile(destination, contents, mode))
    {
        VELMORA_LOG("install", LogLevel::Error, "Cannot install " << destination);
        return false;
    }
    return true;
}

bool MakePrivateDirectory(const std::string& path)
{
    if (MakeDirectories(path, 0700) && IsRootOwnedPrivateDirectory(path))
        return true;
    VELMORA_LOG("install", LogLevel::Error, "Helper directory " << path << " unusable (not root's own)");
    return false;
}

} // namespace

HelperFiles HelperFiles::ForLabel(const std::string& label)
{
    return ForExecutable(HelperToolsDirectory() + "/" + label);
}

HelperFiles HelperFiles::ForExecutable(const std::string& executable)
{
    HelperFiles files;
    files.executable = executable;
    files.propertyList = executable + "-Info.plist";
    files.installerTool = executable + "-installer";
    files.trustedKeys = executable + "-ReleaseKeys.pem";
    // The machine's receipts belong to the helper of the system layout; a helper registered
    // anywhere else (tests, demos) keeps its own, so it never decides from the machine's.
    files.receiptsDirectory = executable.substr(0, executable.find_last_of('/')) == kSystemHelperToolsDirectory
                                  ? kSystemReceiptsDirectory
                                  : executable + "-receipts";
    files.stagingDirectory = executable + "-staging";
    files.pidFile = executable + ".pid";
    return files;
}

HelperInstallation HelperInstallation::FromBundle(const std::string& label, const std::string& helperExecutable)
{
    // <bundle>/Contents/MacOS/<program> -> <bundle>/Contents
    std::string contents = helperExecutable.substr(0, helperExecutable.find_last_of('/'));
    contents = contents.substr(0, contents.find_last_of('/'));
    HelperInstallation installation;
    installation.label = label;
    installation.sourceExecutable = helperExecutable;
    installation.sourcePropertyList = contents + "/Resources/" + ProgramName(label) + "-Info.plist";
    installation.sourceInstallerTool = contents + "/Tools/" + SystemToolName(SystemTool::PackageInstaller);
    installation.sourceTrustedKeys = contents + "/Resources/ReleaseKeys.pem";
    return installation;
}

bool StopInstalledHelper(const std::string& label)
{
    const HelperFiles files = HelperFiles::ForLabel(label);
    const pid_t pid = ReadPidFile(files.pidFile);
    if (pid <= 0)
        return true;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return true; // not running
    bool stopped = true;
    // Only signal the process if it is the helper: the pid may since belong to something else.
    if (RunsExecutable(pid, files.executable))
    {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        if (!WaitForExit(pidfd, std::chrono::duration_cast<std::chrono::milliseconds>(kStopWait)))
        {
            VELMORA_LOG("install", LogLevel::Warning, "Helper " << label << " did not stop, killed");
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            stopped = WaitForExit(pidfd, std::chrono::milliseconds(2000));
        }
    }
    ::close(pidfd);
    return stopped;
}

bool InstallAndStartHelper(const HelperInstallation& installation)
{
    if (::geteuid() != 0)
    {
        VELMORA_LOG("install", LogLevel::Error, "Helper installation needs root");
        return false;
    }
    const std::string toolsDirectory = HelperToolsDirectory();
    if (!MakeDirectories(toolsDirectory, 0755) || !IsRootOwnedPrivateDirectory(toolsDirectory))
    {
        VELMORA_LOG("install", LogLevel::Error, "Helper directory " << toolsDirectory << " unusable (not root's own)");
        return false;
    }

    // A private layout (tests) never touches the machine's service manager or policy.
    const bool systemd = UsesSystemLocations() && SystemdIsRunning();
    const HelperFiles files = HelperFiles::ForLabel(installation.label);
    const bool stopped = systemd ? StopSystemdService(installation.label) : StopInstalledHelper(installation.label);
    if (!stopped)
        return false;
    if (!InstallFile(installation.sourceExecutable, files.executable, 0755) ||
        !InstallFile(installation.sourcePropertyList, files.propertyList, 0644) ||
        !InstallFile(installation.sourceInstallerTool, files.installerTool, 0755) ||
        !InstallFile(installation.sourceTrustedKeys, files.trustedKeys, 0644) ||
        !MakePrivateDirectory(files.stagingDirectory))
        return false;
    if (UsesSystemLocations() && !InstallPolicyKitAction(installation.sourceExecutable, kPolicyKitActionsDirectory))
        VELMORA_LOG("install", LogLevel::Warning, "The helper's policy-kit action could not be installed");

    if (systemd)
    {
        const std::string socketPath = ServiceSocketPath(installation.label, ServiceScope::Privileged);
        // The package ships these very units: registration (its postinst, or a build tree's
        // through pkexec) only starts them, so no copy in /etc shadows the package's.
        bool packaged = false;
        for (const char* directory : kPackageUnitDirectories)
            packaged = packaged || HasSystemdUnits(installation.label, files.executable, socketPath, directory);
        if (!(packaged ? StartSystemdUnits(installation.label)
                       : InstallSystemdUnits(installation.label, files.executable, socketPath, kSystemdUnitDirectory)))
            return false;
    }
    else if (!StartDetached(files.executable) || !WaitUntilAnswering(installation.label, files.executable))
    {
        VELMORA_LOG("install", LogLevel::Error, "Helper " << installation.label << " did not answer after start");
        return false;
    }
    VELMORA_LOG("install", LogLevel::Info, "Helper " << installation.label << " installed in " << toolsDirectory);
    return true;
}

bool BlessHelper(const std::string& label, const Authorization& authorization)
{
    if (!authorization.IsGranted())
        return false;
    const std::string helper = BundleExecutableDirectory() + "/" + ProgramName(label);
    if (::access(helper.c_str(), X_OK) != 0)
    {
        VELMORA_LOG("install", LogLevel::Error, "Helper " << helper << " not found in the bundle");
        return false;
    }
    if (authorization.NeedsPolicyKit())
        return RunThroughPolicyKit(authorization, helper);
    return InstallAndStartHelper(HelperInstallation::FromBundle(label, helper));
}

} // namespace Velmora::Platform
