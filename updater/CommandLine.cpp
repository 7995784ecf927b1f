/*
 * Reads the arguments one at a time with a small state machine: an option name selects the state,
 * and the next argument is stored as that option's value. What follows "--" is quoted and
 * collected for the relaunch. The state left after the last argument, together with the SKU,
 * decides whether the result is usable. RelaunchProgramPath takes the quotes off again to get a
 * plain path.
 */
#include "CommandLine.h"

#include <iostream>

namespace Velmora::Updater
{

namespace
{
enum class ParseState
{
    ExpectOption,
    ExpectSku,
    ExpectServer,
    ExpectAffinity,
    Relaunch,
};
} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine result;
    ParseState state = ParseState::ExpectOption;
    for (const std::string& argument : arguments)
    {
        switch (state)
        {
        case ParseState::ExpectOption:
            if (argument == "--product-sku")
                state = ParseState::ExpectSku;
            else if (argument == "--server")
                state = ParseState::ExpectServer;
            else if (argument == "--affinity")
                state = ParseState::ExpectAffinity;
            else if (argument == "--")
                state = ParseState::Relaunch;
            else
                result.unknownOptions.push_back(argument);
            break;
        case ParseState::ExpectSku:
            // A repeated option replaces the earlier value.
            result.sku = argument;
            state = ParseState::ExpectOption;
            break;
        case ParseState::ExpectServer:
            result.server = argument;
            state = ParseState::ExpectOption;
            break;
        case ParseState::ExpectAffinity:
            result.affinity = argument;
            state = ParseState::ExpectOption;
            break;
        case ParseState::Relaunch:
            // This state has no way out, so a later "--server" is passed on to the product instead
            // of being read here.
            result.relaunchArguments.push_back(QuoteRelaunchArgument(argument));
            break;
        }
    }
    // Ending in one of the value states means that the last option came without its value.
    result.usable = (state == ParseState::ExpectOption || state == ParseState::Relaunch) && !result.sku.empty();
    if (state == ParseState::ExpectSku)
        result.problem = "option --product-sku needs a value";
    else if (state == ParseState::ExpectServer)
        result.problem = "option --server needs a value";
    else if (state == ParseState::ExpectAffinity)
        result.problem = "option --affinity needs a value";
    else if (result.sku.empty())
        result.problem = "no product given (--product-sku SKU)";
    return result;
}

std::string QuoteRelaunchArgument(const std::string& argument)
{
    if (argument.empty())
        return "\"\"";
    std::string quoted = argument;
    // Each end is checked on its own, so text that has only the opening quote gains just the
    // closing one. Quotes inside are left alone.
    if (quoted.front() != '"')
        quoted.insert(quoted.begin(), '"');
    if (quoted.back() != '"')
        quoted.push_back('"');
    return quoted;
}

std::string RelaunchProgramPath(const std::string& firstArgument)
{
    std::string path = firstArgument;
    if (!path.empty() && path.front() == '"')
        path.erase(path.begin());
    // Emptiness is tested again because a lone quote character was already erased above, and
    // back() must not be called on an empty string.
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

void PrintUsage()
{
    std::cout << "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG "
                 "[RELAUNCH_ARG ...]]"
              << std::endl;
    std::cout << "Example: updater --product-sku myproduct --affinity staging -- \"/Application/Velmora/My "
                 "Product.app\" myarg1 myarg2"
              << std::endl;
}

} // namespace Velmora::Updater
