#pragma once

// Reads through the engine's HTTP client, shared by its unit tests and the network tests. The
// client is a template parameter, so this library needs no link to the engine.
#include "LoopbackHttpServer.h"

#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Test
{

// What is left of the client's current answer, read chunk by chunk.
template <typename Client>
std::string ReadWholeBody(Client& client)
{
    std::ostringstream body;
    while (client.IsBodyPending())
        client.ReadChunk(body);
    return body.str();
}

// Asks for url without extra headers and reads the whole answer.
template <typename Client>
std::string FetchBody(Client& client, const std::string& url)
{
    client.Request(url, {});
    return ReadWholeBody(client);
}

// Aborts the client from another thread once the server holds an answer back, as a user's stop
// would; the grace gives the reader time to block in its receive first.
template <typename Client>
std::thread AbortWhenStalled(Client& client, const LoopbackHttpServer& server,
                             std::chrono::milliseconds grace = std::chrono::milliseconds(200))
{
    return std::thread([&client, &server, grace] {
        server.WaitForStall();
        std::this_thread::sleep_for(grace);
        client.Abort();
    });
}

struct AbortedRead
{
    std::size_t received = 0;
    std::chrono::steady_clock::duration elapsed{};
};

// Reads the body with ReadSome until AbortWhenStalled ends it.
template <typename Client>
AbortedRead ReadUntilAborted(Client& client, const LoopbackHttpServer& server, std::chrono::milliseconds grace)
{
    std::thread aborter = AbortWhenStalled(client, server, grace);
    const auto start = std::chrono::steady_clock::now();
    AbortedRead read;
    std::vector<char> buffer(64 * 1024);
    while (client.IsBodyPending())
        read.received += client.ReadSome(buffer.data(), buffer.size());
    read.elapsed = std::chrono::steady_clock::now() - start;
    aborter.join();
    return read;
}

} // namespace Velmora::Test
