/*
 * Turns a folder number into a path through a fixed table and finds parent directories by string
 * handling alone, without touching the disk. The constructor looks up folder 0 once and stores it,
 * so later reads need no lookup. It shares the trimming of trailing separators with
 * GetParentDirectory.
 */
#include "Resources.h"

#include "CLog.h"

#include <cstdlib>

namespace Velmora
{

namespace
{

const char* const kStandardPaths[] = {"/Library/", "", "", "~/Desktop/", "~/Downloads/", "~/", "/", "~/Documents/"};

std::string WithoutTrailingSeparators(std::string path)
{
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

} // namespace

bool GetStandardPath(unsigned kind, std::string& out)
{
    // 7 is the last index of kStandardPaths. On this return out keeps its old value.
    if (kind > 7)
        return false;
    out = kStandardPaths[kind];
    if (!out.empty() && out.front() == '~')
    {
        if (const char* home = std::getenv("HOME"))
            out.replace(0, 1, home);
    }
    return true;
}

std::string GetParentDirectory(const std::string& path)
{
    const std::string trimmed = WithoutTrailingSeparators(path);
    const std::size_t slash = trimmed.rfind('/');
    // "/a" has its only slash at 0 and "/" is trimmed to nothing, so both give "".
    if (slash == std::string::npos || slash == 0)
        return std::string();
    return trimmed.substr(0, slash);
}

Resources::Resources()
{
    const bool found = GetStandardPath(0, m_programDataPath);
    VELMORA_LOG("description", LogLevel::Info, "[CONF] ProgramData Path : " << m_programDataPath);
    if (!found)
        VELMORA_LOG("description", LogLevel::Error, "[CONF] ProgramData not found - Path : " << m_programDataPath);
    m_programDataPath = WithoutTrailingSeparators(m_programDataPath);
}

std::string Resources::GetResourcesFolder() const
{
    if (m_resourcesFolder.empty())
        VELMORA_LOG("description", LogLevel::Error, "Resources Folder not yet defined");
    return m_resourcesFolder;
}

} // namespace Velmora
