#pragma once

#include <string>

namespace Velmora::UpdateManager
{

// Hands a silent package install command line to the privileged InstallHelper, which installs
// the package only when the maker's seal on it verifies. Registers (or replaces) the helper
// first when it is missing, unreachable or not the version shipped in this bundle. Blocks
// until the helper answered; true only on "ok".
bool RunPrivilegedCommand(const std::string& commandLine);

} // namespace Velmora::UpdateManager
