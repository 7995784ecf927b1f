#include "Authorization.h"

#include "CLog.h"

#include <unistd.h>

namespace Velmora::Platform
{

Authorization::Authorization(std::string pkexecPath) : m_pkexecPath(std::move(pkexecPath))
{
}

bool Authorization::CopyRights(const std::string& right)
{
    m_granted = false;
    m_viaPolicyKit = false;
    if (::geteuid() == 0)
    {
        m_granted = true;
        return true;
    }
    if (m_pkexecPath.empty() || ::access(m_pkexecPath.c_str(), X_OK) != 0)
    {
        VELMORA_LOG("install", LogLevel::Error, "Right " << right << " unavailable: no policy kit at " << m_pkexecPath);
        return false;
    }
    // Only shows that pkexec can be executed; nothing has been asked of the user yet.
    m_granted = true;
    m_viaPolicyKit = true;
    return true;
}

} // namespace Velmora::Platform
