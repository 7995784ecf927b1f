#include "ServicePaths.h"

#include "CLog.h"
#include "FileUtilities.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace Velmora::Platform
{

namespace
{
const char* kServiceDirVariable = "VELMORA_SERVICE_DIR";
const char* kHelperToolsDirVariable = "VELMORA_HELPER_TOOLS_DIR";

std::string FromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool IsPlainName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (char c : name)
    {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}
} // namespace

std::string ServiceDirectory(ServiceScope scope)
{
    const std::string overridden = FromEnvironment(kServiceDirVariable);
    if (!overridden.empty())
        return overridden;
    if (scope == ServiceScope::Privileged)
        return "/run/velmora";
    const std::string runtime = FromEnvironment("XDG_RUNTIME_DIR");
    if (!runtime.empty())
        return runtime + "/velmora";
    return "/tmp/velmora-" + std::to_string(::getuid());
}

std::string ServiceSocketPath(const std::string& serviceName, ServiceScope scope)
{
    if (!IsPlainName(serviceName))
        return std::string();
    std::string path = ServiceDirectory(scope) + "/" + serviceName + ".sock";
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return std::string();
    return path;
}

std::string HelperToolsDirectory()
{
    const std::string overridden = FromEnvironment(kHelperToolsDirVariable);
    if (!overridden.empty())
        return overridden;
    return kSystemHelperToolsDirectory;
}

bool UsesSystemLocations()
{
    return FromEnvironment(kServiceDirVariable).empty() && FromEnvironment(kHelperToolsDirVariable).empty();
}

bool IsRootOwnedPrivateDirectory(const std::string& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool MakeDirectories(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash), 0755))
        return false;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    // mkdir honours the umask; set the mode we asked for.
    ::chmod(path.c_str(), mode);
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool WriteSystemFile(const std::string& path, const std::string& contents, mode_t mode)
{
    const Result written = ReplaceFile(path, contents, mode);
    if (written)
        return true;
    VELMORA_LOG("install", LogLevel::Error, "Cannot write " << path << ": " << written.reason);
    return false;
}

} // namespace Velmora::Platform
