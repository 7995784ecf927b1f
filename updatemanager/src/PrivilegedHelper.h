#pragma once

#include <string>

namespace Velmora
{
class PlistReader;
}

namespace Velmora::UpdateManager
{

// Has the privileged InstallHelper run a command line through /bin/sh as administrator.
// Registers (or replaces) the helper first when it is missing, unreachable or not the
// version shipped in this bundle. Blocks until the helper answered; true only on "ok".
bool RunPrivilegedCommand(const std::string& commandLine);

// The bundle version of an information property list as "a.b.c" or "a.b.c.d"; empty when
// the list holds no usable version.
std::string ReadBundleVersion(const PlistReader& plist);

// Same, reading the property list at the given path (empty when it cannot be read).
std::string ReadBundleVersion(const std::string& plistPath);

} // namespace Velmora::UpdateManager
