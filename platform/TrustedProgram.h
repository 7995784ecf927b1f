#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Velmora::Platform
{

// How a program run by RunTrustedProgram ended.
struct ProgramEnd
{
    bool started = false;
    bool timedOut = false; // killed at the time limit
    int status = 0;        // wait status (see WIFEXITED) when started and not timed out

    bool Succeeded() const;
    // "exited with status 3", "ended on signal 9", "gave no answer in time", "could not be started".
    std::string Describe() const;
};

// Runs a program with administrator rights' care: exactly the environment given (nothing
// inherited), standard input from /dev/null, standard output joined to standard error, no
// other descriptor of ours, default signal handling. Waits for it, at most limit when limit
// is not zero (then kills it).
ProgramEnd RunTrustedProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(0));

} // namespace Velmora::Platform
