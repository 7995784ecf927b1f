#include "CommandLine.h"

#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/OptionException.h>
#include <Poco/Util/OptionProcessor.h>

namespace Velmora::Tools
{

namespace
{

// HelpFormatter::format begins with its own "usage:" line; the tools print their synopsis
// themselves, so only the option table is taken from it.
class OptionTable : public Poco::Util::HelpFormatter
{
public:
    explicit OptionTable(const Poco::Util::OptionSet& options) : HelpFormatter(options) { setUnixStyle(true); }
    void Print(std::ostream& out) const { formatOptions(out); }
};

} // namespace

bool CommandLine::NamesAnOption(const std::string& arg) const
{
    if (arg.rfind("--", 0) == 0)
    {
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        for (const Poco::Util::Option& option : m_options)
            if (option.fullName() == name)
                return true;
        return false;
    }
    for (const Poco::Util::Option& option : m_options)
        if (!option.shortName().empty() && arg == "-" + option.shortName())
            return true;
    return false;
}

Result CommandLine::Read(int argc, char** argv, int first, const OptionHandler& handler,
                         std::vector<std::string>& operands) const
{
    Poco::Util::OptionProcessor processor(m_options);
    processor.setUnixStyle(true);
    bool valuePending = false;
    std::string lastOption;
    try
    {
        for (int i = first; i < argc; ++i)
        {
            const std::string arg = argv[i];
            // The argument after an option that takes a value is that value, whatever it reads as.
            if (!valuePending && !NamesAnOption(arg))
            {
                if (arg.rfind("--", 0) == 0)
                {
                    return Result::Failure("unknown option " + arg);
                }
                operands.push_back(arg);
                continue;
            }
            if (!valuePending)
                lastOption = arg;
            std::string name, value;
            processor.process(arg, name, value);
            valuePending = name.empty();
            if (valuePending)
                continue;
            if (Result handled = handler(name, value); !handled)
                return handled;
        }
    }
    catch (const Poco::Util::OptionException& e)
    {
        return Result::Failure(e.displayText());
    }
    if (valuePending)
    {
        return Result::Failure("missing value after " + lastOption);
    }
    return Result::Success();
}

void CommandLine::PrintOptions(std::ostream& out) const
{
    OptionTable(m_options).Print(out);
}

} // namespace Velmora::Tools
