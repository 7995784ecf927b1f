#pragma once

#include <sys/types.h>

#include <string>

namespace Velmora::Platform
{

// Where units installed by the administrator live.
constexpr const char* kSystemdUnitDirectory = "/etc/systemd/system";

// The standard check that systemd is the running service manager (as sd_booted does).
bool SystemdIsRunning(const std::string& runtimeDirectory = "/run/systemd/system");

// Bounds systemd keeps on the helper whatever its callers do: descriptors (its connections are
// capped far below), tasks (threads and the installer's processes) and the time a stop may take
// before the helper is killed.
constexpr int kServiceOpenFilesLimit = 512;
constexpr int kServiceTasksLimit = 256;
constexpr int kServiceStopTimeoutSeconds = 30;

// The service of a socket-activated pair <label>.service / <label>.socket: runs
// "<executable> --serve", started by systemd on the first connection to the socket. "" when
// the label is not a plain unit name or the executable is not an absolute path free of control
// characters, quotes and backslashes (which systemd refuses in a program name).
std::string ServiceUnitText(const std::string& label, const std::string& executable);
// The socket of that pair, listening at socketPath (absolute, no control characters; else "").
std::string SocketUnitText(const std::string& label, const std::string& socketPath);

// The systemctl that is present ("/bin/systemctl" or "/usr/bin/systemctl"), "" when none.
std::string SystemctlPath();

// Writes <unitDirectory>/<label>.service and <label>.socket (each atomically, mode 0644).
bool WriteSystemdUnits(const std::string& label, const std::string& executable, const std::string& socketPath,
                       const std::string& unitDirectory);

// Where the distribution's packages put their units (the same folder on a merged /usr).
constexpr const char* kPackageUnitDirectories[] = {"/usr/lib/systemd/system", "/lib/systemd/system"};

// True when unitDirectory holds exactly the units WriteSystemdUnits would write there: a
// package ships them, and a copy of them among the administrator's units would only shadow them.
bool HasSystemdUnits(const std::string& label, const std::string& executable, const std::string& socketPath,
                     const std::string& unitDirectory);

// Writes the units, then starts them as StartSystemdUnits does.
bool InstallSystemdUnits(const std::string& label, const std::string& executable, const std::string& socketPath,
                         const std::string& unitDirectory, const std::string& systemctl = SystemctlPath());

// Reloads systemd, enables and starts the socket and stops a running service, so that the next
// connection starts the newly installed program. systemctl is run without a shell and with a
// clean environment; the first failing step fails the whole.
bool StartSystemdUnits(const std::string& label, const std::string& systemctl = SystemctlPath());

// Stops <label>.service. Its socket stays, so the next connection starts it again.
bool StopSystemdService(const std::string& label, const std::string& systemctl = SystemctlPath());

} // namespace Velmora::Platform
