#pragma once

#include "Result.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace Velmora::Updater
{

// Opens a folder in the desktop's file manager through the desktop's opener ("xdg-open"),
// looked for on PATH, without waiting for it: the window must not freeze while a file manager
// starts, so it asks Poll how it went.
class FolderOpener
{
public:
    explicit FolderOpener(std::string program = "xdg-open");
    // An opener still running is left to end on its own.
    ~FolderOpener() = default;

    FolderOpener(const FolderOpener&) = delete;
    FolderOpener& operator=(const FolderOpener&) = delete;

    // Starts the opener with folder as its one argument; fails with the reason when it is not
    // on PATH or cannot be started. An opener started before is no longer watched.
    Result Open(const std::string& folder);
    // How the opener ended, once it has: a failure names its exit status. None while it runs
    // or when none was started.
    std::optional<Result> Poll();

    const std::string& GetProgram() const { return m_program; }
    // The first executable file named program in the folders of path (a PATH value); empty
    // when there is none. A program with a slash is taken as it is.
    static std::string FindOnPath(const std::string& program, const std::string& path);

private:
    std::string m_program;
    pid_t m_pid = -1;
};

} // namespace Velmora::Updater
