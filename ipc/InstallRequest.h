#pragma once

#include "Result.h"

#include <string>

namespace Velmora::IPC
{

// The one command the privileged helper runs: the system installer on a package, silently,
// into "/". On the wire it keeps the form of the installer's command line,
//   [HOME="..."] "<tools>/installer" -verboseR -target / -pkg "<package>"
// built and read here only. The helper takes only the package from it: it runs its own
// installer, in an environment of its own, so the program and HOME named here do not matter.
struct InstallRequest
{
    std::string home;        // HOME for the installer; empty: none is sent
    std::string installer;   // the installer the caller would run
    std::string packagePath; // absolute

    // The wire form; false when a field holds a character it cannot carry (a quote,
    // backslash, '$' or '`'), or the package path is not absolute.
    bool ToWire(std::string& wire) const;
    // A failure with its reason for anything that is not exactly that form. Characters a
    // shell would expand, or an open quote, mean the text is not one of ours.
    static Result Parse(const std::string& wire, InstallRequest& request);
};

} // namespace Velmora::IPC
