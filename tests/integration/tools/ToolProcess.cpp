/*
 * Runs a program as a child with its standard output on a pipe and turns its end into an exit
 * code. ReadLine and ReadRest share one buffer, so text read past a newline is kept for the next
 * call. Stop sends a signal and leaves the rest to Wait, which reaps the child once; later calls
 * return -1. ServerUnderTest learns the port from the server's first line, and RunPublish runs its
 * tool to the end.
 */
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& errorFile)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of all, which must stay unchanged until execv; the null
    // marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0)
    {
        if (!errorFile.empty())
        {
            const int errorFd = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (errorFd < 0)
                _exit(127);
            dup2(errorFd, STDERR_FILENO);
            close(errorFd);
        }
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent held this write end open, reading would never see the end of the output.
    close(fds[1]);
    outFd = fds[0];
}

ToolProcess::~ToolProcess()
{
    if (pid > 0 && !reaped)
        Stop(SIGKILL);
    if (outFd >= 0)
        close(outFd);
}

bool ToolProcess::ReadLine(std::string& line)
{
    for (;;)
    {
        const auto newline = pending.find('\n');
        if (newline != std::string::npos)
        {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
        char buffer[4096];
        const ssize_t got = read(outFd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
}

std::string ToolProcess::ReadRest()
{
    char buffer[4096];
    ssize_t got;
    while ((got = read(outFd, buffer, sizeof buffer)) > 0)
        pending.append(buffer, static_cast<size_t>(got));
    std::string rest;
    rest.swap(pending);
    return rest;
}

int ToolProcess::Stop(int signal)
{
    if (pid <= 0 || reaped)
        return -1;
    kill(pid, signal);
    return Wait();
}

int ToolProcess::Wait()
{
    if (pid <= 0 || reaped)
        return -1;
    // Only a guard against a hang; a healthy tool ends at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;)
    {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            reaped = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped = true;
    // Death by a signal has no exit code and gives -1, the same as a hang.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServerUnderTest::ServerUnderTest(const std::string& root, const std::vector<std::string>& extra)
    : process(RESOURCES_SERVER_PATH, [&] {
          std::vector<std::string> args{"--root", root};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
      }())
{
    std::string line;
    if (!process.ReadLine(line))
        return;
    const std::string prefix = "listening on http://127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0)
        return;
    baseUrl = line.substr(std::string("listening on ").size());
    port = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
}

int RunPublish(const std::vector<std::string>& arguments, std::string* output)
{
    ToolProcess publish(PUBLISH_PATH, arguments);
    // Reading comes before waiting, since a child blocked on a full pipe would never end.
    std::string text = publish.ReadRest();
    if (output)
        *output = text;
    return publish.Wait();
}

std::string WriteIn(const TempDir& dir, const std::string& relative, const std::string& content)
{
    const std::string full = dir / relative;
    Velmora::Test::WriteFile(full, content);
    return full;
}
