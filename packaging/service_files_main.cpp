// service-files --output-dir DIR --label LABEL --bundle-helper PATH
// Writes the helper's systemd units and policy-kit action for the package, from the same
// functions registration uses, so the packaged files and the registered ones never differ.
#include "HelperRegistration.h"
#include "PolicyKitAction.h"
#include "ServicePaths.h"
#include "SystemdService.h"

#include <fstream>
#include <iostream>
#include <string>

namespace
{

bool Write(const std::string& path, const std::string& text)
{
    if (text.empty())
    {
        std::cerr << "service-files: nothing to write for " << path << std::endl;
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
    {
        std::cerr << "service-files: cannot write " << path << std::endl;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string outputDir, label, bundleHelper;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string arg = argv[i];
        if (arg == "--output-dir")
            outputDir = argv[i + 1];
        else if (arg == "--label")
            label = argv[i + 1];
        else if (arg == "--bundle-helper")
            bundleHelper = argv[i + 1];
    }
    if (argc % 2 == 0 || outputDir.empty() || label.empty() || bundleHelper.empty())
    {
        std::cerr << "usage: service-files --output-dir DIR --label LABEL --bundle-helper PATH" << std::endl;
        return 2;
    }
    // A test layout's overrides would leak private paths into the package.
    if (!Velmora::Platform::UsesSystemLocations())
    {
        std::cerr << "service-files: VELMORA_SERVICE_DIR or VELMORA_HELPER_TOOLS_DIR is set" << std::endl;
        return 1;
    }
    using namespace Velmora::Platform;
    // The unit starts the copy registration installs (root-owned, beside its keys), not the
    // bundle's: the helper trusts only what lies beside its own executable.
    const std::string installed = HelperFiles::ForLabel(label).executable;
    const bool written = Write(outputDir + "/" + label + ".service", ServiceUnitText(label, installed)) &&
                         Write(outputDir + "/" + label + ".socket",
                               SocketUnitText(label, ServiceSocketPath(label, ServiceScope::Privileged))) &&
                         Write(outputDir + "/com.velmora.updater.policy", PolicyKitActionText(bundleHelper));
    return written ? 0 : 1;
}
