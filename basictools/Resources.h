#pragma once

#include "CSingleton.h"

#include <string>

namespace Velmora
{

// Well-known folders: 0 shared data, 3 Desktop, 4 Downloads, 5 home, 6 root, 7 Documents
// (1 and 2 are empty). A leading "~" becomes HOME when HOME is set. False for a kind above 7.
bool GetStandardPath(unsigned kind, std::string& out);

// "/a/b/c/" gives "/a/b"; a path without a parent (or only a leading slash) gives "".
std::string GetParentDirectory(const std::string& path);

class Resources : public CSingleton<Resources>
{
public:
    Resources();
    ~Resources() override = default;

    const std::string& GetProgramDataPath() const { return m_programDataPath; }
    // Logs an error while the folder is not defined.
    std::string GetResourcesFolder() const;
    // For callers to whom an undefined folder is no error.
    bool HasResourcesFolder() const { return !m_resourcesFolder.empty(); }

private:
    std::string m_programDataPath;
    std::string m_resourcesFolder;
};

} // namespace Velmora
