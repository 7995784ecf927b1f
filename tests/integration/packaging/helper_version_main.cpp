// helper-version: prints the version that the privileged helper serving this machine answers
// GETVERSION with, as the updater asks it; exit status 1 when none answers. The package
// lifecycle test tells with it which helper serves after an install or an upgrade.
#include "HelperProtocol.h"
#include "IPCClient.h"

#include <chrono>
#include <iostream>
#include <string>

int main()
{
    using namespace Velmora;
    IPC::IPCClient client(IPC::HelperProtocol::kClientName, IPC::HelperProtocol::kHelperTarget,
                          std::chrono::seconds(10), Platform::ServiceScope::Privileged, IPC::ConnectWhen::Now);
    std::string version;
    if (IPC::RequestWithReply(client, IPC::HelperProtocol::kGetVersion, version))
    {
        std::cerr << "helper-version: no answer from the helper" << std::endl;
        return 1;
    }
    std::cout << version << std::endl;
    return 0;
}
