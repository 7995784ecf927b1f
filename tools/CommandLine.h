#pragma once

#include "Result.h"

#include <Poco/Util/OptionSet.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Velmora::Tools
{

// The tools' command lines, read against a Poco::Util::OptionSet: "--name VALUE" or
// "--name=VALUE", flags by full or short name. Names must be spelled out: Poco's own lookup
// takes abbreviations, and a typo in a publishing script should fail, not pick another option.
class CommandLine
{
public:
    // Called once per option, in order, with its full name and value (empty for a flag);
    // a failure stops the reading (its reason says why, or is empty when the caller has finished).
    using OptionHandler = std::function<Result(const std::string& name, const std::string& value)>;

    explicit CommandLine(const Poco::Util::OptionSet& options) : m_options(options) {}

    // Reads argv[first...]; an argument that names no option goes to operands. Fails with a
    // message on misuse, or when handler stopped.
    Result Read(int argc, char** argv, int first, const OptionHandler& handler,
                std::vector<std::string>& operands) const;

    // The options and their descriptions, as HelpFormatter lays them out.
    void PrintOptions(std::ostream& out) const;

private:
    bool NamesAnOption(const std::string& arg) const;

    const Poco::Util::OptionSet& m_options;
};

} // namespace Velmora::Tools
