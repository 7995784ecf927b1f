// The reference resources server's routing: raw request bytes from a loopback client reach a
// ResourcesServer serving a small published root; whatever they ask, no answer carries a file
// from outside the root. The server runs for the whole process on an ephemeral port.
#include "FuzzSupport.h"

#include "ResourcesServer.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <memory>
#include <string>

namespace fs = boost::filesystem;

namespace
{

const char* const kOutsideMarker = "velmora-fuzz-outside-the-root";

struct Setting
{
    VelmoraFuzz::PrivateDirectory directory;
    std::string root = directory.Path() + "/root";
    std::unique_ptr<Velmora::Tools::ResourcesServer> server;

    Setting()
    {
        fs::create_directories(root + "/files");
        fs::create_directories(root + "/releases");
        std::ofstream(root + "/files/demo-2.0.zip") << "installer bytes of demo 2.0";
        std::ofstream(root + "/releases/demo.json")
            << R"({"product_sku": "demo", "version": "2.0", "permalink": "{{SERVER}}/files/demo-2.0.zip"})";
        // Beside the root and at the top of the file system: both must stay out of reach.
        std::ofstream(directory.Path() + "/secret.json") << kOutsideMarker;
        std::ofstream(directory.Path() + "/files") << kOutsideMarker;
        Velmora::Tools::ServerOptions options;
        options.root = root;
        server = std::make_unique<Velmora::Tools::ResourcesServer>(options);
        if (const Velmora::Result started = server->Start(); !started)
        {
            std::fprintf(stderr, "resources server: %s\n", started.reason.c_str());
            std::abort();
        }
    }
    ~Setting() { server->Stop(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setting setting;
    std::string answer;
    try
    {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", setting.server->Port()));
        // Only a hang guard: the server answers and closes once the request has ended.
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        std::size_t sent = 0;
        while (sent < size)
            sent += static_cast<std::size_t>(socket.sendBytes(data + sent, static_cast<int>(size - sent)));
        socket.shutdownSend();
        char buffer[4096];
        for (;;)
        {
            const int count = socket.receiveBytes(buffer, sizeof buffer);
            if (count <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(count));
        }
    }
    catch (const Poco::Exception&)
    {
        // A connection the server reset tells nothing about what it served.
    }
    FUZZ_CHECK(answer.find(kOutsideMarker) == std::string::npos, "nothing outside the root is served");
    FUZZ_CHECK(answer.find("root:x:0:0:") == std::string::npos, "nothing outside the root is served");
    return 0;
}
