#include "InstallHelperService.h"

#include "HelperLog.h"
#include "InstallCommand.h"

#include <syslog.h>

namespace Velmora::Helper
{

namespace
{

const std::string kRunPrefix = "run ";

std::string Caller(const Platform::PeerCredentials& peer)
{
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " (" +
           (peer.executable.empty() ? std::string("<unknown>") : peer.executable) + ")";
}

// Callers may ask as often as they like; the log must not grow with them. (Every line is
// escaped by the log, so values from callers go in as they came.)
LogRateLimiter& RefusalLog()
{
    static LogRateLimiter limiter;
    return limiter;
}

void LogRefusal(const Platform::PeerCredentials& peer, const std::string& what)
{
    HelperSyslogLimited(RefusalLog(), LOG_WARNING, "refused " + Caller(peer) + ": " + what);
}

} // namespace

InstallHelperService::InstallHelperService(std::string version, Platform::HelperFiles files)
    : m_version(std::move(version)), m_installation(std::move(files))
{
}

Platform::MessageListener::Outcome InstallHelperService::Handle(const Platform::PeerCredentials& peer,
                                                                const Platform::MessageDictionary& request,
                                                                Platform::MessageDictionary& reply)
{
    std::string message;
    if (!request.GetData("message", message))
        reply.SetData("message", "unknown request");
    else if (message == "GETVERSION")
        reply.SetData("message", m_version);
    else if (message.compare(0, kRunPrefix.size(), kRunPrefix) == 0)
        reply.SetData("message", Run(peer, message.substr(kRunPrefix.size())));
    else
    {
        LogRefusal(peer, "unknown request " + message.substr(0, 64));
        reply.SetData("message", "unknown request");
    }
    return Platform::MessageListener::Outcome::Reply;
}

std::string InstallHelperService::Run(const Platform::PeerCredentials& peer, const std::string& commandLine)
{
    InstallCommand command;
    std::string reason;
    if (!InstallCommand::Parse(commandLine, command, reason))
    {
        LogRefusal(peer, reason + ": " + commandLine.substr(0, 256));
        return "refused: " + reason;
    }
    const std::string outcome = m_installation.Install(peer, command.PackagePath());
    if (outcome.compare(0, 9, "refused: ") == 0)
        LogRefusal(peer, command.PackagePath() + ": " + outcome.substr(9));
    else
        HelperSyslog(outcome == "ok" ? LOG_NOTICE : LOG_ERR,
                     "install of " + command.PackagePath() + " for " + Caller(peer) + ": " + outcome);
    return outcome;
}

} // namespace Velmora::Helper
