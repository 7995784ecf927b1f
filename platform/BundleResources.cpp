#include "BundleResources.h"

#include "LocalSocket.h"

#include <sys/stat.h>

namespace Velmora::Platform
{

std::string BundleExecutableDirectory()
{
    const std::string executable = OwnExecutable();
    const std::size_t slash = executable.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return executable.substr(0, slash);
}

bool FindBundleResource(const std::string& name, std::string& path)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    const std::string directory = BundleExecutableDirectory();
    if (directory.empty())
        return false;
    const std::size_t slash = directory.find_last_of('/');
    if (slash == std::string::npos)
        return false;
    const std::string candidate = directory.substr(0, slash) + "/Resources/" + name;
    struct stat info
    {
    };
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    path = candidate;
    return true;
}

} // namespace Velmora::Platform
