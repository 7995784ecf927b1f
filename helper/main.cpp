// InstallHelper: the privileged service "com.Velmora.InstallHelper".
//   InstallHelper --serve      serve the channel (as installed by registration, or by systemd)
//   InstallHelper --register   install this helper from its bundle and start it (root, via pkexec)
//   InstallHelper --stop       stop the installed helper if it runs (root; the package's prerm)

#include "HelperLog.h"
#include "InstallHelperService.h"

#include "BundleResources.h"
#include "HelperRegistration.h"
#include "LocalSocket.h"
#include "MessageListener.h"
#include "ServicePaths.h"
#include "SystemdService.h"

#include <signal.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace
{

const char* const kLabel = "com.Velmora.InstallHelper";
const char* const kPlistResource = "InstallHelper-Info.plist";

using namespace Velmora;

std::string OwnVersion(const Platform::HelperFiles& files)
{
    struct stat info
    {
    };
    if (::stat(files.propertyList.c_str(), &info) == 0)
        return Platform::ReadBundleVersion(files.propertyList);
    // Not installed: running from the bundle, next to its resources.
    std::string bundled;
    if (Platform::FindBundleResource(kPlistResource, bundled))
        return Platform::ReadBundleVersion(bundled);
    return std::string();
}

int Serve()
{
    // Signals are taken by sigwait below, not by whichever thread happens to run.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Under systemd standard error is the journal already; syslog alone is enough there.
    Helper::OpenHelperLog(std::getenv("JOURNAL_STREAM") == nullptr ? Helper::LogCopy::AlsoStandardError
                                                                   : Helper::LogCopy::SyslogOnly);

    // Everything the helper trusts lies beside its own executable, never where a caller says.
    const Platform::HelperFiles files = Platform::HelperFiles::ForExecutable(Platform::OwnExecutable());
    const std::string version = OwnVersion(files);
    Helper::InstallHelperService service(version, files);

    Platform::MessageListener listener(kLabel, Platform::ServiceScope::Privileged);
    listener.SetRequestHandler(
        [&service](const Platform::PeerCredentials& peer, const Platform::MessageDictionary& request,
                   Platform::MessageDictionary& reply) { return service.Handle(peer, request, reply); });
    const int activated = Platform::TakeActivationSocket();
    const bool listening = activated >= 0 ? listener.StartOnDescriptor(activated) : listener.Start();
    if (!listening)
    {
        Helper::HelperSyslog(LOG_ERR, "cannot serve " + std::string(kLabel) + " (another instance may serve it)");
        return 1;
    }
    // A helper that was killed (or stopped while a caller held its reader) may have left copies
    // that would take root's disk for good. Only once serving: a second instance, which the
    // listener refuses, must not remove the copies of the one that serves.
    service.RemoveStaleCopies();
    // systemd keeps track of the service itself; the pid file is for the stand-alone start.
    if (activated < 0)
    {
        std::ofstream pid(files.pidFile, std::ios::trunc);
        pid << ::getpid() << '\n';
    }
    Helper::HelperSyslog(LOG_INFO, "serving " + std::string(kLabel) + " at " + listener.SocketPath() + ", version " +
                                       version + (activated >= 0 ? " (socket activation)" : ""));

    int signal = 0;
    ::sigwait(&stopSignals, &signal);
    Helper::HelperSyslog(LOG_INFO, "stopping on signal " + std::to_string(signal));
    // Otherwise the listener would wait for callers' readers, which the callers may have stopped.
    service.Stop();
    listener.Stop();
    service.RemoveStaleCopies();
    if (activated < 0)
        ::unlink(files.pidFile.c_str());
    return 0;
}

int Register()
{
    if (::geteuid() != 0)
    {
        std::cerr << "InstallHelper --register must run as root" << std::endl;
        return 1;
    }
    // Everything installed comes from the bundle this helper lies in: the administrator
    // approved running this program, not whatever a caller names.
    const Platform::HelperInstallation installation =
        Platform::HelperInstallation::FromBundle(kLabel, Platform::OwnExecutable());
    if (!Platform::InstallAndStartHelper(installation))
    {
        std::cerr << "InstallHelper: registration failed" << std::endl;
        return 1;
    }
    return 0;
}

// Stops the installed helper the way it was started: through systemd, or by its pid file.
int Stop()
{
    if (::geteuid() != 0)
    {
        std::cerr << "InstallHelper --stop must run as root" << std::endl;
        return 1;
    }
    const bool systemd = Platform::UsesSystemLocations() && Platform::SystemdIsRunning();
    // systemctl fails when the unit was never installed; a helper that is not there is stopped.
    if (systemd && !Platform::SystemctlPath().empty())
        Platform::StopSystemdService(kLabel);
    if (!Platform::StopInstalledHelper(kLabel))
    {
        std::cerr << "InstallHelper: the running helper did not stop" << std::endl;
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0)
        return Serve();
    if (argc == 2 && std::strcmp(argv[1], "--register") == 0)
        return Register();
    if (argc == 2 && std::strcmp(argv[1], "--stop") == 0)
        return Stop();
    // Registration installs from the helper's own bundle only, so it takes no path at all.
    if (argc > 2 && (std::strcmp(argv[1], "--register") == 0 || std::strcmp(argv[1], "--serve") == 0 ||
                     std::strcmp(argv[1], "--stop") == 0))
        std::cerr << "InstallHelper: " << argv[1] << " takes no argument (got \"" << argv[2] << "\")" << std::endl;
    else if (argc >= 2)
        std::cerr << "InstallHelper: unknown command \"" << argv[1] << "\"" << std::endl;
    else
        std::cerr << "InstallHelper: no command given" << std::endl;
    std::cerr << "usage: InstallHelper --serve | --register | --stop" << std::endl;
    return 2;
}
