#pragma once

#include "Result.h"

#include <sys/types.h>

#include <string>

namespace Velmora::UpdateManager
{

// The folder installers are staged in. Installers found there may be run with administrator
// rights, so it must be this user's own and nobody else may write into it. The checks are made
// on an open handle of the folder itself (a symbolic link is never followed), and the handle is
// then held: before each later use the path must still name the folder that was checked, so a
// folder swapped for a link afterwards is never read, written or emptied.
class WorkingDirectory
{
public:
    enum class WhenMissing
    {
        Create, // 0700, in an existing parent
        Skip,   // nothing to check: nothing in it can be touched
    };

    explicit WorkingDirectory(std::string path) : m_path(std::move(path)) {}
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    // Checks and holds the folder, or, once held, makes sure the path still names it. Fails
    // with the reason ("/tmp/Velmora is owned by uid 1001"). A missing folder whose parent is
    // missing too is left alone: the download into it reports the failure.
    Result Use(WhenMissing whenMissing);

    const std::string& Path() const { return m_path; }
    // The held folder's descriptor, for *at() calls; -1 until a Use() succeeded on it.
    int Descriptor() const { return m_descriptor; }

private:
    Result Open(WhenMissing whenMissing);
    Result StillTheSame() const;

    std::string m_path;
    int m_descriptor = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

} // namespace Velmora::UpdateManager
