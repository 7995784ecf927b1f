#include "install/PrivilegedHelper.h"

#include "Authorization.h"
#include "BundleResources.h"
#include "HelperRegistration.h"
#include "IPCClient.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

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

bool HelperNeedsRegistration()
{
    IPC::IPCClient versionClient(kClientName, kHelperTarget, kVersionTimeout, Platform::ServiceScope::Privileged,
                                 IPC::ConnectWhen::Now);
    std::string installedVersion;
    if (Request(versionClient, "GETVERSION", installedVersion))
        return true;
    std::string plistPath;
    if (!Platform::FindBundleResource(kHelperPlist, plistPath) || plistPath.size() > kMaxResourcePath)
        return true;
    return Platform::ReadBundleVersion(plistPath) != installedVersion;
}

} // namespace

bool RunPrivilegedCommand(const std::string& commandLine)
{
    if (HelperNeedsRegistration())
    {
        Platform::Authorization authorization;
        if (!authorization.CopyRights(kBlessRight))
            return false;
        if (!Platform::BlessHelper(kHelperLabel, authorization))
            return false;
    }

    IPC::IPCClient commandClient(kClientName, kHelperTarget, IPC::kNoReplyTimeout, Platform::ServiceScope::Privileged,
                                 IPC::ConnectWhen::Now);
    std::string reply;
    if (Request(commandClient, "run " + commandLine, reply))
        return false;
    return reply == "ok";
}

} // namespace Velmora::UpdateManager
