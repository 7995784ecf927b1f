#pragma once

#include <string>

namespace Velmora
{
class PlistReader;
}

namespace Velmora::Platform
{

// The running program's bundle, found from its own executable: <bundle>/Contents/MacOS/<exe>.
// Directory of the executable (Contents/MacOS), "" when unknown.
std::string BundleExecutableDirectory();

// Path of a resource in the bundle's Contents/Resources folder; false when it is not there.
bool FindBundleResource(const std::string& name, std::string& path);

// The bundle version of an information property list as "a.b.c" or "a.b.c.d"; empty when
// the list holds no usable version. The helper and the updater compare versions this way.
std::string ReadBundleVersion(const PlistReader& plist);

// Same, reading the property list at the given path (empty when it cannot be read).
std::string ReadBundleVersion(const std::string& plistPath);

} // namespace Velmora::Platform
