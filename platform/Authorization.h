#pragma once

#include <string>

namespace Velmora::Platform
{

// The right to install a privileged helper. Root holds it already; anyone else obtains it from
// the policy kit (pkexec), which asks for administrator credentials when the privileged step
// actually runs.
class Authorization
{
public:
    explicit Authorization(std::string pkexecPath = "/usr/bin/pkexec");

    // Acquires the named right. False when it cannot be had: no policy kit on the machine.
    bool CopyRights(const std::string& right);

    bool IsGranted() const { return m_granted; }
    // True when the privileged steps must go through pkexec (not running as root).
    bool NeedsPolicyKit() const { return m_viaPolicyKit; }
    const std::string& PkexecPath() const { return m_pkexecPath; }

private:
    std::string m_pkexecPath;
    bool m_granted = false;
    bool m_viaPolicyKit = false;
};

} // namespace Velmora::Platform
