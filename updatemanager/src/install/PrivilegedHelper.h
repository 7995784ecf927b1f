#pragma once

#include <string>

namespace Velmora::UpdateManager
{

// How a privileged install ended, each with its own log line.
enum class PrivilegedOutcome
{
    Installed,
    NotRegistered, // the helper was missing or outdated and registering it failed or was refused
    HelperBusy,    // the helper is there but refused us for other callers; nothing was registered
    NoAnswer,      // the connection broke before the helper answered
    Refused,       // the helper answered other than "ok" (reply holds its answer)
};

// Hands a silent package install command line to the privileged InstallHelper, which installs
// the package only when the maker's seal on it verifies. Registers (or replaces) the helper
// first when it is missing, unreachable or not the version shipped in this bundle; a helper that
// is only busy is never registered again. Blocks until the helper answered.
PrivilegedOutcome RunPrivilegedCommand(const std::string& commandLine, std::string& reply);
// The same; true only on "ok".
bool RunPrivilegedCommand(const std::string& commandLine);

} // namespace Velmora::UpdateManager
