#pragma once

#include <string>

namespace Velmora::Helper
{

// The one command line the helper accepts: the silent package install the updater sends,
//   [HOME="..."] "<tools>/installer" -verboseR -target / -pkg "<package>"
// Only the package path is taken from it: the helper runs its own installer, in an
// environment of its own, so neither the program nor HOME named here matters.
class InstallCommand
{
public:
    // False with a reason for anything that is not exactly that form.
    static bool Parse(const std::string& commandLine, InstallCommand& command, std::string& reason);

    const std::string& PackagePath() const { return m_packagePath; }

private:
    std::string m_packagePath;
};

} // namespace Velmora::Helper
