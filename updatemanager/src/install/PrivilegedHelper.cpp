#include "install/PrivilegedHelper.h"

#include "Authorization.h"
#include "BundleResources.h"
#include "HelperRegistration.h"
#include "IPCClient.h"

#include "CLog.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

enum class HelperState
{
    Current,
    NeedsRegistration, // missing, not root's, or another version
    Busy,              // there, but refusing callers for now
};

const char* const kClientName = "updater";
const char* const kHelperTarget = "InstallHelper";
const char* const kHelperLabel = "com.Velmora.InstallHelper";
const char* const kHelperPlist = "InstallHelper-Info.plist";
const char* const kBlessRight = "com.apple.ServiceManagement.blesshelper";
constexpr std::chrono::milliseconds kVersionTimeout{30};
constexpr int kAttempts = 5;
constexpr auto kPause = std::chrono::milliseconds(100);
constexpr std::size_t kMaxResourcePath = 255;

IPC::IPCErrorCode Request(IPC::IPCClient& client, const std::string& request, std::string& reply)
{
    IPC::IPCErrorCode result(IPC::IPCErrorCode::Failure);
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        result = IPC::RequestWithReply(client, request, reply);
        std::this_thread::sleep_for(kPause);
        if (!result)
            break;
    }
    return result;
}

HelperState AskHelperState()
{
    IPC::IPCClient versionClient(kClientName, kHelperTarget, kVersionTimeout, Platform::ServiceScope::Privileged,
                                 IPC::ConnectWhen::Now);
    std::string installedVersion;
    const IPC::IPCErrorCode asked = Request(versionClient, "GETVERSION", installedVersion);
    // A helper that refuses us for want of room is there: registering it again would not help,
    // and an administrator must not be asked because some user floods it.
    if (asked == IPC::IPCErrorCode(IPC::IPCErrorCode::Busy))
        return HelperState::Busy;
    if (asked)
        return HelperState::NeedsRegistration;
    std::string plistPath;
    if (!Platform::FindBundleResource(kHelperPlist, plistPath) || plistPath.size() > kMaxResourcePath)
        return HelperState::NeedsRegistration;
    return Platform::ReadBundleVersion(plistPath) != installedVersion ? HelperState::NeedsRegistration
                                                                      : HelperState::Current;
}

} // namespace

PrivilegedOutcome RunPrivilegedCommand(const std::string& commandLine, std::string& reply)
{
    reply.clear();
    const HelperState state = AskHelperState();
    if (state == HelperState::Busy)
    {
        VELMORA_LOG("install", LogLevel::Error, "The install helper is busy with other callers, try again later");
        return PrivilegedOutcome::HelperBusy;
    }
    if (state == HelperState::NeedsRegistration)
    {
        Platform::Authorization authorization;
        if (!authorization.CopyRights(kBlessRight))
            return PrivilegedOutcome::NotRegistered;
        if (!Platform::BlessHelper(kHelperLabel, authorization))
            return PrivilegedOutcome::NotRegistered;
    }

    IPC::IPCClient commandClient(kClientName, kHelperTarget, IPC::kNoReplyTimeout, Platform::ServiceScope::Privileged,
                                 IPC::ConnectWhen::Now);
    const IPC::IPCErrorCode asked = Request(commandClient, "run " + commandLine, reply);
    if (asked == IPC::IPCErrorCode(IPC::IPCErrorCode::Busy))
    {
        VELMORA_LOG("install", LogLevel::Error, "The install helper is busy with other callers, try again later");
        return PrivilegedOutcome::HelperBusy;
    }
    if (asked)
    {
        VELMORA_LOG("install", LogLevel::Error, "The install helper did not answer");
        return PrivilegedOutcome::NoAnswer;
    }
    if (reply != "ok")
    {
        VELMORA_LOG("install", LogLevel::Error, "The install helper did not install: " << reply.substr(0, 256));
        return PrivilegedOutcome::Refused;
    }
    return PrivilegedOutcome::Installed;
}

bool RunPrivilegedCommand(const std::string& commandLine)
{
    std::string reply;
    return RunPrivilegedCommand(commandLine, reply) == PrivilegedOutcome::Installed;
}

} // namespace Velmora::UpdateManager
