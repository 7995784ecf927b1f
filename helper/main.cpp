// InstallHelper: the privileged service "com.Velmora.InstallHelper".
//   InstallHelper --serve              serve the channel (as installed by registration)
//   InstallHelper --register CLIENT    install this helper for CLIENT and start it (root, via pkexec)

#include "InstallHelperService.h"

#include "BundleResources.h"
#include "HelperRegistration.h"
#include "LocalSocket.h"
#include "MessageListener.h"
#include "PrivilegedHelper.h"

#include <signal.h>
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
        return UpdateManager::ReadBundleVersion(files.propertyList);
    // Not installed: running from the bundle, next to its resources.
    std::string bundled;
    if (Platform::FindBundleResource(kPlistResource, bundled))
        return UpdateManager::ReadBundleVersion(bundled);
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

    const Platform::HelperFiles files = Platform::HelperFiles::ForExecutable(Platform::OwnExecutable());
    Platform::HelperClient client;
    const bool haveClient = Platform::ReadHelperClient(files.clientRecord, client);
    if (!haveClient)
        Helper::HelperLog("no authorised client recorded in " + files.clientRecord + ": every peer is refused");
    const std::string version = OwnVersion(files);
    Helper::InstallHelperService service(version, haveClient, client);

    Platform::MessageListener listener(kLabel, true);
    listener.SetPeerFilter([&service](const Platform::PeerCredentials& peer) { return service.Admit(peer); });
    listener.SetRequestHandler([&service](const Platform::PeerCredentials& peer,
                                          const Platform::MessageDictionary& request,
                                          Platform::MessageDictionary& reply) {
        return service.Handle(peer, request, reply);
    });
    if (!listener.Start())
    {
        Helper::HelperLog("cannot serve " + std::string(kLabel));
        return 1;
    }
    {
        std::ofstream pid(files.pidFile, std::ios::trunc);
        pid << ::getpid() << '\n';
    }
    Helper::HelperLog("serving " + std::string(kLabel) + " at " + listener.SocketPath() + ", version " + version +
                      (haveClient ? ", client " + client.executable : std::string()));

    int signal = 0;
    ::sigwait(&stopSignals, &signal);
    Helper::HelperLog("stopping on signal " + std::to_string(signal));
    listener.Stop();
    return 0;
}

int Register(const std::string& clientExecutable)
{
    if (::geteuid() != 0)
    {
        std::cerr << "InstallHelper --register must run as root" << std::endl;
        return 1;
    }
    Platform::HelperInstallation installation;
    installation.label = kLabel;
    installation.sourceExecutable = Platform::OwnExecutable();
    if (!Platform::FindBundleResource(kPlistResource, installation.sourcePropertyList))
    {
        std::cerr << "InstallHelper: " << kPlistResource << " not found in the bundle" << std::endl;
        return 1;
    }
    // The client's user is the one pkexec authenticated, never what the command line claims.
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    installation.client.uid = ::getuid();
    if (pkexecUid != nullptr)
    {
        char* end = nullptr;
        const unsigned long uid = std::strtoul(pkexecUid, &end, 10);
        if (end == pkexecUid || *end != '\0')
            return 1;
        installation.client.uid = static_cast<uid_t>(uid);
    }
    installation.client.executable = clientExecutable;
    return Platform::InstallAndStartHelper(installation) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0)
        return Serve();
    if (argc == 3 && std::strcmp(argv[1], "--register") == 0)
        return Register(argv[2]);
    std::cerr << "usage: InstallHelper --serve | --register CLIENT_EXECUTABLE" << std::endl;
    return 2;
}
