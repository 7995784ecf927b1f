#pragma once

#include <sys/types.h>

#include <string>

namespace Velmora::Platform
{

// Where a named service lives and who must serve it: a privileged service is root's, in a
// root-owned system directory; a user service is in the user's runtime directory.
enum class ServiceScope
{
    User,
    Privileged,
};

// Directory holding the sockets of named services of that scope. VELMORA_SERVICE_DIR overrides
// both (tests use private directories).
std::string ServiceDirectory(ServiceScope scope);

// Socket file of a service, or "" when the name is not a plain name (letters, digits, ".", "-",
// "_", not starting with ".") or the path would not fit a socket address.
std::string ServiceSocketPath(const std::string& serviceName, ServiceScope scope);

// Root-owned directory the privileged helpers are installed into; VELMORA_HELPER_TOOLS_DIR
// overrides it.
std::string HelperToolsDirectory();
constexpr const char* kSystemHelperToolsDirectory = "/usr/local/lib/velmora/PrivilegedHelperTools";

// Where the installer tool records, per product, what a package installed on this machine.
constexpr const char* kSystemReceiptsDirectory = "/var/lib/velmora/receipts";

// False when either directory above is overridden: a private layout for tests, which must
// leave the machine's service manager and policy alone.
bool UsesSystemLocations();

// True when path is a directory that is not a symbolic link, owned by root, and not writable
// by group or others: only then can a root process trust what it finds there.
bool IsRootOwnedPrivateDirectory(const std::string& path);

// Creates path (and missing parents) with the given mode when missing. True when it exists as
// a directory afterwards.
bool MakeDirectories(const std::string& path, unsigned mode);

// Writes a system file atomically (a temporary file beside it, synced, renamed over) with the
// given mode, so a reader (systemd, polkit) never sees half of it. Does not follow a symbolic
// link at the temporary name.
bool WriteSystemFile(const std::string& path, const std::string& contents, mode_t mode);

} // namespace Velmora::Platform
