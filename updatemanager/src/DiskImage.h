#pragma once

#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// Kind of an installer file, leading dot included (".dmg", ".zip"): the extension recorded
// in its download confirmation, else the extension of its file name; may be empty.
std::string GetInstallerType(const std::string& installerPath);

// The first of base, base-1, base-2, ... that does not exist. A file-system error while
// examining a candidate reaches the caller.
std::string MakeMountPoint(const std::string& base);

// Attaches the disk image at mountPoint (which must not exist yet) with the disk-image tool.
bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint);

// Detaches the volume at mountPoint; the outcome is only logged.
void UnmountDiskImage(const std::string& mountPoint);

// Full path of the first regular file directly inside directory whose name ends in
// "." + extension, or empty text.
std::string FindFileWithExtension(const std::string& directory, const std::string& extension);

// Runs program with arguments directly (no shell) and waits for it. Returns the wait status:
// 0 for exit code 0, code * 256 for another exit code, the signal number for a signal, and
// 127 * 256 when the program could not be started.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments);

} // namespace Velmora::UpdateManager
