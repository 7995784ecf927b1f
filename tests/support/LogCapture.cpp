/*
 * Writes a log configuration to a temporary folder, points std::cout at a string stream and loads
 * the configuration, then undoes this on destruction.
 */
#include "LogCapture.h"

#include "CLog.h"

#include <iostream>

namespace Velmora::Test
{

LogCapture::LogCapture(const std::string& categories, Ending ending) : m_ending(ending)
{
    const std::string configuration = m_directory / "log.conf";
    WriteFile(configuration, "LogInRelease 1\n" + categories);
    m_saved = std::cout.rdbuf(m_captured.rdbuf());
    CLog::Instance().LoadConfiguration(configuration, false, true);
    Clear();
}

LogCapture::~LogCapture()
{
    if (m_ending == Ending::SilenceLog)
    {
        const std::string configuration = m_directory / "log.conf";
        WriteFile(configuration, "");
        CLog::Instance().LoadConfiguration(configuration, false, true);
    }
    else
    {
        CLog::Kill();
    }
    // Must happen before m_captured is destroyed, or std::cout would keep a dangling buffer.
    std::cout.rdbuf(m_saved);
    std::cout.clear();
}

} // namespace Velmora::Test
