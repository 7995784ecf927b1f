/*
 * Turns a caller's message into a reply. Handle looks the text up in the Commands table and calls
 * the matching handler, whose returned string becomes the reply's "message". Run parses its
 * argument into an install request, hands the package path and the peer to m_installation, and
 * logs the outcome before sending it back in wire form.
 */
#include "InstallHelperService.h"

#include "HelperLog.h"
#include "HelperProtocol.h"
#include "InstallRequest.h"

#include <syslog.h>

namespace Velmora::Helper
{

InstallHelperService::InstallHelperService(std::string version, Platform::HelperFiles files)
    : m_version(std::move(version)), m_installation(std::move(files))
{
}

// What the helper answers to: a request is a command's name, followed by its argument for
// commands that take one. A new command is one row and one handler.
const std::vector<InstallHelperService::Command>& InstallHelperService::Commands()
{
    // Rows are tried in order and the first match wins, so a command whose name begins with the
    // name of a Follows row would have to stand before that row.
    static const std::vector<Command> commands = {
        {IPC::HelperProtocol::kGetVersion, ArgumentUse::None, &InstallHelperService::Version},
        {IPC::HelperProtocol::kRun, ArgumentUse::Follows, &InstallHelperService::Run},
    };
    return commands;
}

Platform::MessageListener::Outcome InstallHelperService::Handle(const Platform::PeerCredentials& peer,
                                                                const Platform::MessageDictionary& request,
                                                                Platform::MessageDictionary& reply)
{
    std::string message;
    // The default answer goes in first, so a request without a message and one that matches no row
    // both return it.
    reply.SetData("message", IPC::HelperProtocol::kUnknownRequest);
    if (!request.GetData("message", message))
        return Platform::MessageListener::Outcome::Reply;
    for (const Command& command : Commands())
    {
        const std::string name = command.name;
        const bool matches =
            command.argument == ArgumentUse::None ? message == name : message.compare(0, name.size(), name) == 0;
        if (matches)
        {
            // A match means the message is at least as long as the name, so substr cannot throw. A
            // None row gets an empty argument; a Follows row gets everything after the name, with
            // no separator removed.
            reply.SetData("message", (this->*command.handler)(peer, message.substr(name.size())));
            return Platform::MessageListener::Outcome::Reply;
        }
    }
    HelperSyslogForCaller(peer, LOG_WARNING, "refused unknown request", {{"request", message}});
    return Platform::MessageListener::Outcome::Reply;
}

std::string InstallHelperService::Version(const Platform::PeerCredentials&, const std::string&)
{
    return m_version;
}

std::string InstallHelperService::Run(const Platform::PeerCredentials& peer, const std::string& wire)
{
    IPC::InstallRequest request;
    // Text that does not parse never reaches the installation; the parser's reason goes both to
    // the log and to the caller.
    if (const Result parsed = IPC::InstallRequest::Parse(wire, request); !parsed)
    {
        HelperSyslogForCaller(peer, LOG_WARNING, "refused command", {{"reason", parsed.reason}, {"command", wire}});
        return IPC::HelperReply::Refused(parsed.reason).ToWire();
    }
    const IPC::HelperReply outcome = m_installation.Install(peer, request.packagePath);
    // Copies of a helper that was killed are found here too, not only at the next start.
    m_installation.RemoveStaleCopies();
    // Unknown is logged as a failure, so an outcome that is not clearly an install or a refusal
    // still leaves an error line.
    switch (outcome.kind)
    {
    case IPC::HelperReply::Kind::Installed:
        HelperSyslogForCaller(peer, LOG_NOTICE, "installed", {{"package", request.packagePath}});
        break;
    case IPC::HelperReply::Kind::Refused:
        HelperSyslogForCaller(peer, LOG_WARNING, "refused install",
                              {{"reason", outcome.reason}, {"package", request.packagePath}});
        break;
    case IPC::HelperReply::Kind::Failed:
    case IPC::HelperReply::Kind::Unknown:
        HelperSyslogForCaller(peer, LOG_ERR, "install failed",
                              {{"reason", outcome.reason}, {"package", request.packagePath}});
        break;
    }
    return outcome.ToWire();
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
