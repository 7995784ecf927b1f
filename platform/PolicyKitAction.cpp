#include "PolicyKitAction.h"

#include "ServicePaths.h"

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
