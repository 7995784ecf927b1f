#pragma once

#include "Authorization.h"

#include <sys/types.h>

#include <string>

namespace Velmora::Platform
{

// Where an installed helper keeps its files, all inside HelperToolsDirectory().
struct HelperFiles
{
    std::string executable;   // <tools>/<label>
    std::string propertyList; // <tools>/<label>-Info.plist
    std::string clientRecord; // <tools>/<label>.client: the one program it serves
    std::string pidFile;      // <tools>/<label>.pid
    std::string logFile;      // <tools>/<label>.log

    static HelperFiles ForLabel(const std::string& label);
    // The files that belong to an installed helper executable.
    static HelperFiles ForExecutable(const std::string& executable);
};

// The authorised client recorded at registration.
struct HelperClient
{
    std::string executable;
    uid_t uid = static_cast<uid_t>(-1);
};

bool ReadHelperClient(const std::string& recordPath, HelperClient& client);

// What one registration installs.
struct HelperInstallation
{
    std::string label;            // e.g. "com.Velmora.InstallHelper", also its service name
    std::string sourceExecutable; // the helper shipped in the bundle
    std::string sourcePropertyList;
    HelperClient client;
};

// Registers the helper named by label (the last dot-separated piece names the program, e.g.
// "InstallHelper") from the running program's bundle, with the running program as its one
// client, and returns once the new helper answers on its socket. Runs in-process as root,
// otherwise through pkexec, which asks the user.
bool BlessHelper(const std::string& label, const Authorization& authorization);

// The privileged part of BlessHelper; must run as root. Stops a running helper of that label,
// installs the files, records the client, starts the helper in the background and waits
// (bounded) until it answers.
bool InstallAndStartHelper(const HelperInstallation& installation);

// Stops the installed helper of that label if it runs (bounded wait). True when none runs
// afterwards.
bool StopInstalledHelper(const std::string& label);

} // namespace Velmora::Platform
