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

// Detaches, with the bundle's unmount tool, every base or base-N (N digits) that a run which
// is gone left attached: a folder (not a link) of the current user carrying the disk-image
// tool's marker, whose recorded attaching process is no longer alive. Other users' volumes,
// live runs' volumes and anything without a readable record stay untouched.
void DetachStaleMountPoints(const std::string& base);

// Attaches the disk image at mountPoint (which must not exist yet) with the disk-image tool.
bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint);

// Detaches the volume at mountPoint; the outcome is only logged.
void UnmountDiskImage(const std::string& mountPoint);

// Full path of the first regular file directly inside directory whose name ends in
// "." + extension, or empty text.
std::string FindFileWithExtension(const std::string& directory, const std::string& extension);

// Runs program with arguments directly (no shell) and waits for it. What it writes to standard
// output and standard error goes to the "install" log at level debug, line by line, never to
// the caller's own output; it is read while the program runs, so no amount of it can block
// the program. The wait ends when the program ends, even when something it left running
// still holds its output open. Returns the wait status: 0 for exit code 0, n * 256 for exit
// code n, the signal number when a signal ended it, and 127 * 256 when the program could not
// be started.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments);

} // namespace Velmora::UpdateManager
