#include "ResourcesServer.h"

#include "ResourcesRequestHandler.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <cerrno>

namespace Velmora::Tools
{

ResourcesServer::ResourcesServer(const ServerOptions& serverOptions) : options(serverOptions)
{
    settings.root = options.root;
    settings.interruptDownloads = options.interruptDownloads;
    settings.interruptAfter = options.interruptAfter;
}

ResourcesServer::~ResourcesServer()
{
    Stop();
}

Result ResourcesServer::Start()
{
    std::string error;
    // A second call on a running server succeeds and keeps the bound port.
    if (server)
        return Result::Success();
    try
    {
        Poco::File root(options.root);
        if (!root.exists() || !root.isDirectory())
        {
            return Result::Failure("root directory " + options.root + " does not exist");
        }
        Poco::Net::ServerSocket socket;
        // SO_REUSEADDR only: with SO_REUSEPORT (POCO's bind(addr, true) sets both) a second
        // server would bind the same port and the kernel would split the queries between them.
        try
        {
            socket.bind(Poco::Net::SocketAddress("127.0.0.1", options.port), true, false);
        }
        catch (const Poco::IOException& e)
        {
            if (e.code() == EADDRINUSE)
            {
                return Result::Failure("port " + std::to_string(options.port) + " on 127.0.0.1 is already in use");
            }
            throw;
        }
        socket.listen(64);
        // With port 0 the system picks one, so the real number is read back from the socket, and
        // the URL is complete before a handler can use it.
        port = socket.address().port();
        settings.baseUrl = "http://127.0.0.1:" + std::to_string(port);

        auto* params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(16);
        params->setMaxQueued(64);
        params->setKeepAlive(true);
        // A client that stops reading or sending must not hold a worker forever.
        params->setTimeout(Poco::Timespan(30, 0));
        server = std::make_unique<Poco::Net::HTTPServer>(new ResourcesHandlerFactory(settings), socket, params);
        server->start();
    }
    catch (const Poco::Exception& e)
    {
        error = e.displayText();
        // Leaves no half-started server behind, so Start can be tried again.
        server.reset();
        return Result::Failure(error);
    }
    return Result::Success();
}

void ResourcesServer::Stop()
{
    if (!server)
        return;
    server->stopAll(true);
    server.reset();
}

} // namespace Velmora::Tools
