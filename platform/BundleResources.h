#pragma once

#include <string>

namespace Velmora::Platform
{

// The running program's bundle, found from its own executable: <bundle>/Contents/MacOS/<exe>.
// Directory of the executable (Contents/MacOS), "" when unknown.
std::string BundleExecutableDirectory();

// Path of a resource in the bundle's Contents/Resources folder; false when it is not there.
bool FindBundleResource(const std::string& name, std::string& path);

} // namespace Velmora::Platform
