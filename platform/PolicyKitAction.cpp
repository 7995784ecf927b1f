#include "PolicyKitAction.h"

#include "ServicePaths.h"
#include "TrustedProgram.h"

#include "CLog.h"

namespace Velmora::Platform
{

namespace
{

// Control characters cannot appear in XML 1.0 text at all, not even as references.
bool IsUsablePath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    for (unsigned char c : path)
    {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

std::string EscapeXml(const std::string& text)
{
    std::string escaped;
    for (char c : text)
    {
        switch (c)
        {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            escaped += c;
            break;
        }
    }
    return escaped;
}

} // namespace

bool PolicyKitAllows(const std::string& actionId, const PeerCredentials& peer, std::chrono::milliseconds limit)
{
    // polkit identifies the process by pid and start time. The start time is the one read with
    // the peer's pidfd when it connected: read now, it would be that of whichever process has the
    // pid by then, and polkit would ask about (and prompt in the session of) that one.
    if (!IsStillTheConnectedProcess(peer))
    {
        VELMORA_LOG("install", LogLevel::Info,
                    "polkit not asked about pid " << peer.pid << ": the process that connected has ended");
        return false;
    }
    const std::string process =
        std::to_string(peer.pid) + "," + peer.startTime + "," + std::to_string(static_cast<unsigned long>(peer.uid));
    const ProgramEnd end = RunTrustedProgram(
        {"/usr/bin/pkcheck", "--action-id", actionId, "--process", process, "--allow-user-interaction"},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, limit);
    if (!end.Succeeded())
        VELMORA_LOG("install", LogLevel::Info,
                    "polkit does not allow " << actionId << " for pid " << peer.pid << ": " << end.Describe());
    return end.Succeeded();
}

std::string PolicyKitActionText(const std::string& helperExecutable)
{
    if (!IsUsablePath(helperExecutable))
        return std::string();
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
                       "<policyconfig>\n"
                       "  <vendor>Velmora</vendor>\n"
                       "  <action id=\"") +
           kInstallHelperActionId +
           "\">\n"
           "    <description>Install the Velmora Updater helper</description>\n"
           "    <message>Velmora Updater needs to install its helper</message>\n"
           "    <defaults>\n"
           "      <allow_any>auth_admin</allow_any>\n"
           "      <allow_inactive>auth_admin</allow_inactive>\n"
           "      <allow_active>auth_admin</allow_active>\n"
           "    </defaults>\n"
           "    <annotate key=\"org.freedesktop.policykit.exec.path\">" +
           EscapeXml(helperExecutable) +
           "</annotate>\n"
           "    <annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>\n"
           "  </action>\n"
           "  <action id=\"" +
           kInstallNewProductActionId +
           "\">\n"
           "    <description>Install a Velmora product this computer does not have yet</description>\n"
           "    <message>Installing a new Velmora product needs an administrator</message>\n"
           "    <defaults>\n"
           "      <allow_any>auth_admin</allow_any>\n"
           "      <allow_inactive>auth_admin</allow_inactive>\n"
           "      <allow_active>auth_admin</allow_active>\n"
           "    </defaults>\n"
           "  </action>\n"
           "</policyconfig>\n";
}

bool InstallPolicyKitAction(const std::string& helperExecutable, const std::string& actionsDirectory)
{
    const std::string text = PolicyKitActionText(helperExecutable);
    if (text.empty())
    {
        VELMORA_LOG("install", LogLevel::Error, "No policy kit action for helper " << helperExecutable);
        return false;
    }
    return WriteSystemFile(actionsDirectory + "/com.velmora.updater.policy", text, 0644);
}

} // namespace Velmora::Platform
