#pragma once

#include <string>

namespace Velmora::Platform
{

// The system tools the installer drives. Each is a stand-in program of ours shipped
// in the bundle, so the install path runs the same way on every machine.
enum class SystemTool
{
    DiskImage,        // "hdiutil": attach IMAGE -mountpoint DIR, detach DIR
    Unmount,          // "umount": -f DIR
    Open,             // "open": -W PATH, open for the user and wait
    PackageInstaller, // "installer": -verboseR -target ROOT -pkg PATH
};

// The program name of a tool ("hdiutil", "umount", "open", "installer").
const char* SystemToolName(SystemTool tool);

// Folder holding the tools: VELMORA_TOOL_DIR when set and not empty, otherwise the
// Contents/Tools folder of the bundle the running executable lives in
// (<bundle>/Contents/MacOS/<exe> gives <bundle>/Contents/Tools). Empty when the
// executable's own path cannot be read.
std::string GetSystemToolDirectory();

// Full path of a tool inside GetSystemToolDirectory(); empty when that folder is unknown.
std::string GetSystemToolPath(SystemTool tool);

} // namespace Velmora::Platform
