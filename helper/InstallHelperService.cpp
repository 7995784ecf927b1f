#include "InstallHelperService.h"

#include "HelperLog.h"
#include "InstallCommand.h"

#include <syslog.h>

namespace Velmora::Helper
{

namespace
{

const std::string kRunPrefix = "run ";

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
        HelperSyslogForCaller(peer, LOG_WARNING, "refused unknown request", {{"request", message}});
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
        HelperSyslogForCaller(peer, LOG_WARNING, "refused command", {{"reason", reason}, {"command", commandLine}});
        return "refused: " + reason;
    }
    const std::string outcome = m_installation.Install(peer, command.PackagePath());
    // Copies of a helper that was killed are found here too, not only at the next start.
    m_installation.RemoveStaleCopies();
    if (outcome.compare(0, 9, "refused: ") == 0)
        HelperSyslogForCaller(peer, LOG_WARNING, "refused install",
                              {{"reason", outcome.substr(9)}, {"package", command.PackagePath()}});
    else if (outcome == "ok")
        HelperSyslogForCaller(peer, LOG_NOTICE, "installed", {{"package", command.PackagePath()}});
    else
        HelperSyslogForCaller(peer, LOG_ERR, "install failed",
                              {{"reason", outcome}, {"package", command.PackagePath()}});
    return outcome;
}

void InstallHelperService::RemoveStaleCopies()
{
    m_installation.RemoveStaleCopies();
}

void InstallHelperService::Stop()
{
    m_installation.StopReading();
}

} // namespace Velmora::Helper
