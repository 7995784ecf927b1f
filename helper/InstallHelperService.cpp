#include "InstallHelperService.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

namespace Velmora::Helper
{

namespace
{
const std::string kRunPrefix = "run ";
}

void HelperLog(const std::string& line)
{
    static std::mutex lock;
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &parts);
    std::lock_guard<std::mutex> guard(lock);
    std::cerr << stamp << " InstallHelper[" << ::getpid() << "] " << line << std::endl;
}

InstallHelperService::InstallHelperService(std::string version, bool haveClient, Platform::HelperClient client)
    : m_version(std::move(version)), m_haveClient(haveClient), m_client(std::move(client))
{
}

bool InstallHelperService::Admit(const Platform::PeerCredentials& peer) const
{
    // Whoever may talk to us may run anything as root, so only the program that registered
    // us, run by the same user, is served.
    const bool admitted = m_haveClient && peer.uid == m_client.uid && peer.executable == m_client.executable;
    if (!admitted)
    {
        HelperLog("refused pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " executable " +
                  (peer.executable.empty() ? std::string("<unknown>") : peer.executable));
    }
    return admitted;
}

Platform::MessageListener::Outcome InstallHelperService::Handle(const Platform::PeerCredentials& peer,
                                                                const Platform::MessageDictionary& request,
                                                                Platform::MessageDictionary& reply) const
{
    std::string message;
    std::string source;
    request.GetString("source", source);
    if (!request.GetData("message", message))
    {
        reply.SetData("message", "unknown request");
        return Platform::MessageListener::Outcome::Reply;
    }
    if (message == "GETVERSION")
    {
        reply.SetData("message", m_version);
    }
    else if (message.compare(0, kRunPrefix.size(), kRunPrefix) == 0)
    {
        const std::string commandLine = message.substr(kRunPrefix.size());
        HelperLog("running for " + source + " (pid " + std::to_string(peer.pid) + "): " + commandLine);
        const std::string outcome = RunCommandLine(commandLine);
        HelperLog("command finished: " + outcome);
        reply.SetData("message", outcome);
    }
    else
    {
        reply.SetData("message", "unknown request");
    }
    return Platform::MessageListener::Outcome::Reply;
}

std::string InstallHelperService::RunCommandLine(const std::string& commandLine)
{
    if (commandLine.find('\0') != std::string::npos)
        return "failed: command line holds a NUL character";
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<char> text(commandLine.begin(), commandLine.end());
    text.push_back('\0');
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char* const argv[] = {shell, dashC, text.data(), nullptr};

    const pid_t child = ::fork();
    if (child < 0)
    {
        if (nullFd >= 0)
            ::close(nullFd);
        return "failed: cannot start /bin/sh";
    }
    if (child == 0)
    {
        if (nullFd >= 0)
            ::dup2(nullFd, 0);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    if (nullFd >= 0)
        ::close(nullFd);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return "failed: lost the command";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "ok";
    if (WIFEXITED(status))
        return "failed: exit status " + std::to_string(WEXITSTATUS(status));
    return "failed: signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace Velmora::Helper
