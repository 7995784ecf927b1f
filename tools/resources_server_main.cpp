// resources-server --root DIR [--port N] [--interrupt-downloads N --interrupt-after BYTES]
// resources-server --version
#include "ResourcesServer.h"

#include <Poco/NumberParser.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string>

namespace {

const char* const Usage =
    "Usage: resources-server --root DIR [--port N] [--interrupt-downloads N --interrupt-after BYTES]\n"
    "       resources-server --version | --help\n"
    "  Serves the releases published under DIR (see publish) on 127.0.0.1.\n"
    "  --port N                 port to listen on; 0 or absent: any free port\n"
    "  --interrupt-downloads N  cut the first N file downloads ...\n"
    "  --interrupt-after BYTES  ... after BYTES bytes of body, then close the connection\n"
    "The first line on standard output is \"listening on http://127.0.0.1:PORT\".\n"
    "One line per request goes to standard error. SIGINT or SIGTERM stops the server.\n";

bool ParseNumber(const std::string& text, Poco::Int64 low, Poco::Int64 high, Poco::Int64& value)
{
    return Poco::NumberParser::tryParse64(text, value) && value >= low && value <= high;
}

int UsageError(const std::string& message)
{
    std::cerr << "resources-server: " << message << "\n" << Usage;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Velmora::Tools::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        }
        if (arg == "--version" || arg == "-V") {
            std::cout << "resources-server " << VELMORA_VERSION << "\n";
            return 0;
        }
        if (i + 1 >= argc)
            return UsageError("missing value after " + arg);
        const std::string value = argv[++i];
        Poco::Int64 number = 0;
        if (arg == "--root") {
            options.root = value;
        } else if (arg == "--port") {
            if (!ParseNumber(value, 0, 65535, number))
                return UsageError("bad port " + value);
            options.port = static_cast<std::uint16_t>(number);
        } else if (arg == "--interrupt-downloads") {
            if (!ParseNumber(value, 0, 1000000, number))
                return UsageError("bad count " + value);
            options.interruptDownloads = static_cast<int>(number);
        } else if (arg == "--interrupt-after") {
            if (!ParseNumber(value, 0, INT64_MAX, number))
                return UsageError("bad byte count " + value);
            options.interruptAfter = number;
        } else {
            return UsageError("unknown option " + arg);
        }
    }
    if (options.root.empty())
        return UsageError("--root is required");

    // Block the stop signals before any worker thread exists, so that only
    // sigwait below sees them; a closed client socket must not kill us either.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Velmora::Tools::ResourcesServer server(options);
    std::string error;
    if (!server.Start(error)) {
        std::cerr << "resources-server: cannot start: " << error << std::endl;
        return 1;
    }
    std::cout << "listening on " << server.BaseUrl() << std::endl;
    std::cerr << "serving " << options.root << " at " << server.BaseUrl() << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    std::cerr << "stopping on signal " << received << std::endl;
    server.Stop();
    return 0;
}
