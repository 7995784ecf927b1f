#include "SystemTools.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace Velmora::Platform
{

const char* SystemToolName(SystemTool tool)
{
    switch (tool)
    {
    case SystemTool::DiskImage:
        return "hdiutil";
    case SystemTool::Unmount:
        return "umount";
    case SystemTool::Open:
        return "open";
    case SystemTool::PackageInstaller:
        return "installer";
    }
    return "";
}

std::string GetSystemToolDirectory()
{
    // The one place the override is read, so tests can point every caller at their own tools.
    if (const char* overridden = std::getenv("VELMORA_TOOL_DIR"); overridden && *overridden)
        return overridden;

    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty())
        return std::string();
    // <bundle>/Contents/MacOS/<exe> -> <bundle>/Contents/Tools
    return (executable.parent_path().parent_path() / "Tools").string();
}

std::string GetSystemToolPath(SystemTool tool)
{
    const std::string directory = GetSystemToolDirectory();
    // Never fall back to a search of PATH: a same-named system program does something else.
    if (directory.empty())
        return std::string();
    return directory + "/" + SystemToolName(tool);
}

} // namespace Velmora::Platform
