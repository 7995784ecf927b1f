#pragma once

#include "Authorization.h"

#include <sys/types.h>

#include <string>

namespace Velmora::Platform
{

// Where an installed helper keeps its files, all inside one root-owned directory.
struct HelperFiles
{
    std::string executable;        // <tools>/<label>
    std::string propertyList;      // <tools>/<label>-Info.plist: the version it reports
    std::string installerTool;     // <tools>/<label>-installer: the only program it runs as root
    std::string trustedKeys;       // <tools>/<label>-ReleaseKeys.pem: whose packages it installs
    std::string receiptsDirectory; // what the installer tool records per product (see ForExecutable)
    std::string stagingDirectory;  // <tools>/<label>-staging: root's private package copies
    std::string pidFile;           // <tools>/<label>.pid, when started without systemd

    // The files of the helper installed for label in HelperToolsDirectory().
    static HelperFiles ForLabel(const std::string& label);
    // The files that belong to an installed helper executable (how the helper finds its own).
    static HelperFiles ForExecutable(const std::string& executable);
};

// What one registration installs, all taken from the bundle that ships the helper.
struct HelperInstallation
{
    std::string label;            // e.g. "com.Velmora.InstallHelper", also its service name
    std::string sourceExecutable; // <bundle>/Contents/MacOS/<program>
    std::string sourcePropertyList;
    std::string sourceInstallerTool;
    std::string sourceTrustedKeys;

    // The pieces of the bundle whose helper executable is given.
    static HelperInstallation FromBundle(const std::string& label, const std::string& helperExecutable);
};

// Registers the helper named by label (the last dot-separated piece names the program, e.g.
// "InstallHelper") from the running program's bundle and returns once it serves. Runs
// in-process as root, otherwise through pkexec, which asks the user.
bool BlessHelper(const std::string& label, const Authorization& authorization);

// The privileged part of BlessHelper; must run as root. Stops a running helper of that label,
// installs the files, and starts it: as a socket-activated systemd service where systemd
// runs, otherwise in the background, waiting (bounded) until it answers.
bool InstallAndStartHelper(const HelperInstallation& installation);

// Stops the helper of that label that was started without systemd, if it runs (bounded
// wait). True when none runs afterwards.
bool StopInstalledHelper(const std::string& label);

} // namespace Velmora::Platform
