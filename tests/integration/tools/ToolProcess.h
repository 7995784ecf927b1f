#pragma once

#include "TemporaryDirectory.h"

#include <sys/types.h>

#include <string>
#include <vector>

// Runs one of the tools as a child process for a test.
class ToolProcess
{
public:
    // Starts the program; standard output is captured, standard error is
    // passed through so the tool's log shows up in the test output, or goes
    // into errorFile when one is given.
    ToolProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& errorFile = std::string());
    ~ToolProcess();

    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool Started() const { return pid > 0; }
    // Next line of standard output, false at its end.
    bool ReadLine(std::string& line);
    // Everything left on standard output.
    std::string ReadRest();
    // Sends a signal and waits (generously, only to catch hangs) for the end.
    // Returns the exit code, or -1 when the program died of a signal or hung.
    int Stop(int signal);
    int Wait();

private:
    pid_t pid = -1;
    int outFd = -1;
    std::string pending;
    bool reaped = false;
};

// A server started with "--root ROOT" plus extra arguments, with its URL.
struct ServerUnderTest
{
    ServerUnderTest(const std::string& root, const std::vector<std::string>& extra = {});
    ToolProcess process;
    std::string baseUrl;
    unsigned short port = 0;
};

// Runs publish to the end; returns its exit code and its standard output.
int RunPublish(const std::vector<std::string>& arguments, std::string* output = nullptr);

using TempDir = Velmora::Test::TemporaryDirectory;
using Velmora::Test::ReadFile;

// Writes a file below dir (creating its folders) and returns its full path.
std::string WriteIn(const TempDir& dir, const std::string& relative, const std::string& content);
