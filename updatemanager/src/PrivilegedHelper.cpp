/*
 * Sends a command line over IPC to a helper process that runs with more rights, and registers that
 * helper first when it does not answer or reports a version other than the bundled one.
 * RunPrivilegedCommand asks for the version through one client, obtains the bless right and
 * registers if needed, then sends the command through a second client. The versions are compared
 * as text, so ReadBundleVersion first brings the bundled one into a plain numeric form.
 */
#include "PrivilegedHelper.h"

#include "Authorization.h"
#include "BundleResources.h"
#include "HelperRegistration.h"
#include "IPCClient.h"
#include "PlistReader.h"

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
constexpr std::uint32_t kVersionTimeoutMs = 30;
constexpr int kAttempts = 5;
constexpr auto kPause = std::chrono::milliseconds(100);
constexpr std::size_t kMaxResourcePath = 255;

// Read as strtoul does in base 10; false when no digits start the piece or it overflows.
bool ReadNumber(const std::string& piece, unsigned long& value)
{
    const char* start = piece.c_str();
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // reject a good number.
    errno = 0;
    value = std::strtoul(start, &end, 10);
    return end != start && errno != ERANGE;
}

IPC::IPCErrorCode Request(IPC::IPCClient& client, const std::string& request, std::string& reply)
{
    IPC::IPCErrorCode result(IPC::IPCErrorCode::Failure);
    // The error code tests false on success. The pause follows each attempt, the successful one
    // too, so five failures cost at least 500 ms on top of their timeouts.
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
    IPC::IPCClient versionClient(kClientName, kHelperTarget, kVersionTimeoutMs, true, true);
    std::string installedVersion;
    if (Request(versionClient, "GETVERSION", installedVersion))
        return true;
    std::string plistPath;
    if (!Platform::FindBundleResource(kHelperPlist, plistPath) || plistPath.size() > kMaxResourcePath)
        return true;
    return ReadBundleVersion(plistPath) != installedVersion;
}

} // namespace

std::string ReadBundleVersion(const PlistReader& plist)
{
    std::string version = plist.GetString("CFBundleVersion", "");
    if (version.empty())
        version = plist.GetString("CFBundleShortVersionString", "");

    std::vector<std::string> pieces;
    std::size_t position = 0;
    // Empty pieces are skipped, so "1..2.3" yields 1, 2 and 3.
    while (position < version.size())
    {
        const std::size_t dot = version.find('.', position);
        const std::size_t end = dot == std::string::npos ? version.size() : dot;
        if (end > position)
            pieces.push_back(version.substr(position, end - position));
        position = end + 1;
    }
    if (pieces.size() < 3)
        return std::string();

    std::string result;
    for (std::size_t i = 0; i < 3; ++i)
    {
        unsigned long number = 0;
        if (!ReadNumber(pieces[i], number))
            return std::string();
        result += (i == 0 ? "" : ".") + std::to_string(number);
    }
    // The fourth piece is optional and dropped when it is no number, while a bad one among the
    // first three voids the version: "1.02.3b.x" becomes "1.2.3".
    unsigned long fourth = 0;
    if (pieces.size() >= 4 && ReadNumber(pieces[3], fourth))
        result += "." + std::to_string(fourth);
    return result;
}

std::string ReadBundleVersion(const std::string& plistPath)
{
    PlistReader plist;
    plist.Load(plistPath);
    return ReadBundleVersion(plist);
}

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

    IPC::IPCClient commandClient(kClientName, kHelperTarget, 0, true, true);
    std::string reply;
    if (Request(commandClient, "run " + commandLine, reply))
        return false;
    // A delivered request is not yet a successful command; the reply text decides that.
    return reply == "ok";
}

} // namespace Velmora::UpdateManager
