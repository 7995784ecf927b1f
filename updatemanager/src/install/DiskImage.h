#pragma once

#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// Kind of an installer file, leading dot included (".dmg", ".zip"): the extension recorded
// in its download confirmation, else the extension of its file name; may be empty.
std::string GetInstallerType(const std::string& installerPath);

// How many mount-point names are tried: base, then base-1 up to base-(kMountPointNames - 1).
constexpr unsigned long kMountPointNames = 1000;
// When all of those are taken: base followed by this, made by mkdtemp.
constexpr const char* kUnforeseenMountPointSuffix = "-XXXXXX";

// Makes the mount point for the next disk image: the first of base, base-1, base-2, ... that
// this process can create, with mkdir (0700, missing parents of base made first). An exclusive
// create follows nothing, so a name held by anything (a folder, a file, a link, dangling or in a
// loop, of any user) is skipped and the next one tried, up to kMountPointNames names; after them
// one name nobody can foresee (base-XXXXXX by mkdtemp), so no one can hold every name. Returns the
// folder made, now this user's own and empty, or empty text (logged) when none could be made.
// Never throws.
std::string MakeMountPoint(const std::string& base);

// Detaches, with the bundle's unmount tool, every base, base-N (N digits) or mkdtemp name of
// MakeMountPoint's that a run which
// is gone left attached: a folder (not a link) of the current user carrying the disk-image
// tool's marker, whose recorded attaching process is no longer alive. Nothing is followed:
// other users' entries, links, live runs' volumes and anything without a readable record stay
// untouched.
void DetachStaleMountPoints(const std::string& base);

// Attaches the disk image at mountPoint with the disk-image tool. The mount point is either the
// folder MakeMountPoint just made in this process, still empty, or a path where nothing stands
// yet, which is then made here the same exclusive way; anything else there is refused. A mount
// point made for the image is removed again when the attach fails. Never throws.
bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint);

// Detaches the volume at mountPoint; the outcome is only logged. Never throws.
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
