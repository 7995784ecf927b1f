/*
 * Runs one program in a child process with a chosen environment and reports how it ended.
 * RunTrustedProgram builds the argument and environment arrays, forks, and lets the child set up
 * its descriptors and signals before execve. The parent meanwhile waits in WaitWithin, and what it
 * learns goes into the ProgramEnd that callers query.
 */
#include "TrustedProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Velmora::Platform
{

namespace
{

// The pointers lead into the strings of words, which must stay alive and unchanged until execve
// has read them. The closing null marks the end of the array, as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Waits for the end of child, at most limit (zero: no limit); false on time-out.
bool WaitWithin(pid_t child, std::chrono::milliseconds limit, int& status)
{
    if (limit.count() > 0)
    {
        // A pidfd turns readable when the child ends, so poll can wait for it with a time limit,
        // which waitpid lacks.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (pidfd >= 0)
        {
            pollfd ended{pidfd, POLLIN, 0};
            int ready = 0;
            const auto deadline = std::chrono::steady_clock::now() + limit;
            do
            {
                // Worked out anew after each interruption, so that signals do not stretch the
                // limit. Held at zero or above because poll takes a negative time as no limit.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(0, left.count())));
            } while (ready < 0 && errno == EINTR);
            ::close(pidfd);
            if (ready == 0)
            {
                ::kill(child, SIGKILL);
                // Collects the killed child, which would otherwise stay behind as a zombie.
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
                {
                }
                return false;
            }
        }
    }
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            // WIFEXITED and WIFSIGNALED are both false for -1, so Succeeded gives false and
            // Describe says signal 0.
            status = -1; // lost: not a success
            break;
        }
    }
    return true;
}

} // namespace

bool ProgramEnd::Succeeded() const
{
    return started && !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ProgramEnd::Describe() const
{
    if (!started)
        return "could not be started";
    if (timedOut)
        return "gave no answer in time";
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "ended on signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

ProgramEnd RunTrustedProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                             std::chrono::milliseconds limit)
{
    ProgramEnd end;
    if (arguments.empty())
        return end;
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    // Forked by hand: Poco::Process adds to the caller's environment but cannot replace it.
    std::vector<std::string> words = arguments;
    std::vector<std::string> variables = environment;
    const std::vector<char*> argv = Pointers(words);
    const std::vector<char*> envp = Pointers(variables);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t child = ::fork();
    if (child == 0)
    {
        if (nullFd >= 0)
            ::dup2(nullFd, STDIN_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        // Ignored signals and the signal mask both survive execve, so both are reset here.
        for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
            ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (nullFd >= 0)
        ::close(nullFd);
    if (child < 0)
        return end;
    // Tells of the fork alone: when execve fails, the child still counts as started and ends with
    // status 127.
    end.started = true;
    end.timedOut = !WaitWithin(child, limit, end.status);
    return end;
}

} // namespace Velmora::Platform
