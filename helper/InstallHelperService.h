#pragma once

#include "MessageListener.h"
#include "PackageInstallation.h"

#include <string>
#include <vector>

namespace Velmora::Helper
{

// What the privileged helper does for any local caller: tells its version, and installs a
// package that the maker signed. Its trust rests on the package's signature, never on who asks
// (any process of a user can be made to ask for anything), so everyone may ask.
class InstallHelperService
{
public:
    InstallHelperService(std::string version, Platform::HelperFiles files);

    Platform::MessageListener::Outcome Handle(const Platform::PeerCredentials& peer,
                                              const Platform::MessageDictionary& request,
                                              Platform::MessageDictionary& reply);

    // Before serving and after: no request is in flight then, so every staged copy is stale.
    void RemoveStaleCopies();
    // The helper is stopping: reads under way end now rather than when their callers allow.
    void Stop();

private:
    enum class ArgumentUse
    {
        None,    // the request is the name alone
        Follows, // the name is followed by the command's argument
    };
    struct Command
    {
        const char* name;
        ArgumentUse argument;
        std::string (InstallHelperService::*handler)(const Platform::PeerCredentials& peer,
                                                     const std::string& argument);
    };
    static const std::vector<Command>& Commands();

    std::string Version(const Platform::PeerCredentials& peer, const std::string& argument);
    std::string Run(const Platform::PeerCredentials& peer, const std::string& wire);

    const std::string m_version;
    PackageInstallation m_installation;
};

} // namespace Velmora::Helper
