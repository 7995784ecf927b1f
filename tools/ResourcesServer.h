#pragma once

#include "Result.h"
#include "ServerSettings.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Poco::Net
{
class HTTPServer;
}

namespace Velmora::Tools
{

struct ServerOptions
{
    std::string root;
    std::uint16_t port = 0; // 0: any free port
    int interruptDownloads = 0;
    std::int64_t interruptAfter = 0;
};

// The reference resources server, bound to the loopback interface only.
class ResourcesServer
{
public:
    explicit ResourcesServer(const ServerOptions& options);
    ~ResourcesServer();

    ResourcesServer(const ResourcesServer&) = delete;
    ResourcesServer& operator=(const ResourcesServer&) = delete;

    // Binds and starts serving; fails with a reason when it cannot.
    Result Start();
    // Stops accepting, drops open connections and waits for the workers.
    void Stop();

    std::uint16_t Port() const { return port; }
    std::string BaseUrl() const { return settings.baseUrl; }

private:
    ServerOptions options;
    ServerSettings settings;
    std::uint16_t port = 0;
    std::unique_ptr<Poco::Net::HTTPServer> server;
};

} // namespace Velmora::Tools
