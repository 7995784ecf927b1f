#pragma once

#include <string>
#include <vector>

namespace Velmora::Updater
{

// What the command line asks for. usable is false when the usage text must be shown.
struct CommandLine
{
    bool usable = false;
    std::string sku;
    std::string server;
    std::string affinity;
    // Already quoted, as they are handed to the relaunched product.
    std::vector<std::string> relaunchArguments;
    // Arguments where an option was expected that name none; they are skipped.
    std::vector<std::string> unknownOptions;
    // Why the command line is not usable; empty when it is.
    std::string problem;
};

// Walks the arguments (argument 0 excluded) with the option state machine.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);
// Wraps an argument in double quotes unless it already starts / ends with one.
std::string QuoteRelaunchArgument(const std::string& argument);
// The program to execute: the first relaunch argument without one leading and one trailing quote.
std::string RelaunchProgramPath(const std::string& firstArgument);
// Writes the usage text to standard output.
void PrintUsage();

} // namespace Velmora::Updater
