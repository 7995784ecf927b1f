/*
 * Starts an external program on a folder without waiting for it and reports later how it ended.
 * Open finds the program on PATH, spawns it and keeps its process id; Poll asks about that id
 * without blocking. An ending is reported once, after which Poll returns none until another Open
 * succeeds.
 */
#include "FolderOpener.h"

#include "CLog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

extern char** environ;

namespace Velmora::Updater
{

FolderOpener::FolderOpener(std::string program) : m_program(std::move(program))
{
}

std::string FolderOpener::FindOnPath(const std::string& program, const std::string& path)
{
    if (program.empty())
        return {};
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
    std::istringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':'))
    {
        // An empty entry is the current folder, as for the shell; a GUI program has no business there.
        if (folder.empty() || folder.front() != '/')
            continue;
        const std::string candidate = folder + "/" + program;
        struct stat info
        {
        };
        // The regular-file test is needed because access with X_OK also succeeds for a folder that
        // may be searched.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

Result FolderOpener::Open(const std::string& folder)
{
    const char* pathValue = std::getenv("PATH");
    // A std::string must not be built from a null pointer, so an unset PATH is searched as an
    // empty one.
    const std::string program = FindOnPath(m_program, pathValue != nullptr ? pathValue : "");
    if (program.empty())
        return Result::Failure(m_program + " is not on PATH");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener's own words would be lines of ours without our prefix; its status says enough.
    for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null",
                                         descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    // The child's argument list must end with a null pointer. No shell is involved, so blanks in
    // the folder name need no quoting.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = -1;
    // The error number is the return value, not errno, which is why strerror gets it directly.
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return Result::Failure("cannot start " + program + ": " + std::strerror(error));
    VELMORA_LOG("install", LogLevel::Info, "Started " << program << " " << folder << " (" << pid << ")");
    m_pid = pid;
    return Result::Success();
}

std::optional<Result> FolderOpener::Poll()
{
    if (m_pid <= 0)
        return std::nullopt;
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs, its id once it has ended and -1 on
    // failure.
    const pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
    if (ended == 0)
        return std::nullopt;
    // Cleared on success and failure alike: a child that has been waited for is gone, and the
    // system may give its id to another process.
    m_pid = -1;
    if (ended < 0)
        return Result::Failure(m_program + " could not be watched: " + std::strerror(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return Result::Success();
    if (WIFEXITED(status))
        return Result::Failure(m_program + " ended with status " + std::to_string(WEXITSTATUS(status)));
    // Without WUNTRACED only ended children are reported, so one that did not exit was killed by a
    // signal.
    return Result::Failure(m_program + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

} // namespace Velmora::Updater
