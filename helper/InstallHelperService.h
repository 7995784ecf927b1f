#pragma once

#include "HelperRegistration.h"
#include "MessageListener.h"

#include <string>

namespace Velmora::Helper
{

// What the privileged helper does for its one authorised client: tells its version and runs
// command lines through /bin/sh as root. Everyone else is refused before any request is read.
class InstallHelperService
{
public:
    InstallHelperService(std::string version, bool haveClient, Platform::HelperClient client);

    bool Admit(const Platform::PeerCredentials& peer) const;
    Platform::MessageListener::Outcome Handle(const Platform::PeerCredentials& peer,
                                              const Platform::MessageDictionary& request,
                                              Platform::MessageDictionary& reply) const;

    // Runs the command line with /bin/sh -c; "ok" on exit status 0, a description otherwise.
    static std::string RunCommandLine(const std::string& commandLine);

private:
    std::string m_version;
    bool m_haveClient;
    Platform::HelperClient m_client;
};

// One line on standard error (the helper's log file), with the time.
void HelperLog(const std::string& line);

} // namespace Velmora::Helper
