// resources-server --root DIR [--port N] [--interrupt-downloads N --interrupt-after BYTES]
// resources-server --version
#include "CommandLine.h"
#include "ResourcesServer.h"

#include <Poco/NumberParser.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include <csignal>
#include <cstdint>
#include <iostream>
#include <pthread.h>
#include <string>
#include <vector>

namespace
{

const char* const Synopsis =
    "Usage: resources-server --root DIR [--port N] [--interrupt-downloads N --interrupt-after BYTES]\n"
    "       resources-server --version | --help\n"
    "  Serves the releases published under DIR (see publish) on 127.0.0.1.\n";

const char* const Footer = "The first line on standard output is \"listening on http://127.0.0.1:PORT\".\n"
                           "One line per request goes to standard error. SIGINT or SIGTERM stops the server.\n";

// Each name added here needs its own branch in main's store: a name without one is accepted there
// and has no effect.
Poco::Util::OptionSet Options()
{
    using Poco::Util::Option;
    Poco::Util::OptionSet options;
    options.addOption(Option("root", "", "the publisher's directory").argument("DIR").repeatable(true));
    options.addOption(
        Option("port", "", "port to listen on; 0 or absent: any free port").argument("N").repeatable(true));
    options.addOption(
        Option("interrupt-downloads", "", "cut the first N file downloads ...").argument("N").repeatable(true));
    options.addOption(Option("interrupt-after", "", "... after BYTES bytes of body, then close the connection")
                          .argument("BYTES")
                          .repeatable(true));
    options.addOption(Option("version", "V", "print the program's version and exit").repeatable(true));
    options.addOption(Option("help", "h", "print this usage and exit").repeatable(true));
    return options;
}

void PrintUsage(std::ostream& out, const Poco::Util::OptionSet& options)
{
    out << Synopsis;
    Velmora::Tools::CommandLine(options).PrintOptions(out);
    out << Footer;
}

// Both bounds are inclusive: with 0 and 65535, "65535" passes and "65536" does not. A number out
// of range has already been written to value by then, so callers may use it only when this returns
// true.
bool ParseNumber(const std::string& text, Poco::Int64 low, Poco::Int64 high, Poco::Int64& value)
{
    return Poco::NumberParser::tryParse64(text, value) && value >= low && value <= high;
}

// Returns 2 for misuse, where main returns 1 when the server cannot start.
int UsageError(const std::string& message, const Poco::Util::OptionSet& options)
{
    std::cerr << "resources-server: " << message << "\n";
    PrintUsage(std::cerr, options);
    return 2;
}

} // namespace

// Reads the options, blocks the stop signals, starts the server and then sleeps until SIGINT or
// SIGTERM arrives. The main thread serves no requests itself.
int main(int argc, char** argv)
{
    const Poco::Util::OptionSet optionSet = Options();
    Velmora::Tools::ServerOptions options;
    // --help and --version answer at once, whatever follows them.
    enum class Answer
    {
        Serve,
        Help,
        Version
    } answer = Answer::Serve;
    std::vector<std::string> operands;
    const auto store = [&](const std::string& name, const std::string& value) -> Velmora::Result {
        // Tested at each option, so "x --help" is misuse although help was asked for. An argument
        // after the last option does not pass through here, which is why main tests operands again
        // after reading.
        if (!operands.empty())
        {
            return Velmora::Result::Failure("unexpected argument " + operands.front());
        }
        Poco::Int64 number = 0;
        if (name == "help")
        {
            answer = Answer::Help;
            // An empty failure ends the parsing, and answer records that it was a request and not
            // an error.
            return Velmora::Result::Failure("");
        }
        else if (name == "version")
        {
            answer = Answer::Version;
            return Velmora::Result::Failure("");
        }
        else if (name == "root")
        {
            options.root = value;
        }
        else if (name == "port")
        {
            if (!ParseNumber(value, 0, 65535, number))
            {
                return Velmora::Result::Failure("bad port " + value);
            }
            // The range check above guarantees that the number fits 16 bits, so the cast loses
            // nothing.
            options.port = static_cast<std::uint16_t>(number);
        }
        else if (name == "interrupt-downloads")
        {
            if (!ParseNumber(value, 0, 1000000, number))
            {
                return Velmora::Result::Failure("bad count " + value);
            }
            options.interruptDownloads = static_cast<int>(number);
        }
        else if (name == "interrupt-after")
        {
            if (!ParseNumber(value, 0, INT64_MAX, number))
            {
                return Velmora::Result::Failure("bad byte count " + value);
            }
            options.interruptAfter = number;
        }
        return Velmora::Result::Success();
    };
    const Velmora::Result read = Velmora::Tools::CommandLine(optionSet).Read(argc, argv, 1, store, operands);
    // Both answers are tested before read, because they reach this point as failures without a
    // reason.
    if (answer == Answer::Help)
    {
        PrintUsage(std::cout, optionSet);
        return 0;
    }
    if (answer == Answer::Version)
    {
        std::cout << "resources-server " << VELMORA_VERSION << "\n";
        return 0;
    }
    if (!read)
        return UsageError(read.reason, optionSet);
    if (!operands.empty())
        return UsageError("unexpected argument " + operands.front(), optionSet);
    if (options.root.empty())
        return UsageError("--root is required", optionSet);

    // Block the stop signals before any worker thread exists, so that only
    // sigwait below sees them; a closed client socket must not kill us either.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit the mask of the thread that creates them, so this has to come before
    // Start. Unblocked in a worker, SIGTERM would end the process without the orderly Stop below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Velmora::Tools::ResourcesServer server(options);
    if (const Velmora::Result started = server.Start(); !started)
    {
        std::cerr << "resources-server: cannot start: " << started.reason << std::endl;
        return 1;
    }
    // std::endl flushes, so a program that reads this through a pipe learns the port at once. It
    // is printed after Start, when the port is bound. The second message goes to standard error to
    // keep standard output to this one line.
    std::cout << "listening on " << server.BaseUrl() << std::endl;
    std::cerr << "serving " << options.root << " at " << server.BaseUrl() << std::endl;

    int received = 0;
    // Takes the pending signal without running a handler, so what follows is ordinary code. Ctrl-C
    // sends SIGINT and prints "stopping on signal 2".
    sigwait(&stopSignals, &received);
    std::cerr << "stopping on signal " << received << std::endl;
    // Ends the workers before main returns; the destructor's own Stop then finds no server and
    // does nothing.
    server.Stop();
    return 0;
}
