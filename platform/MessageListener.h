#pragma once

#include "LocalSocket.h"
#include "MessageDictionary.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Velmora::Platform
{

// Serving end of a named local service. Each accepted peer is served on a thread of its own,
// one request at a time; a malformed or oversized frame closes that peer only.
class MessageListener
{
public:
    enum class Outcome
    {
        Reply, // send the reply (for requests) and keep serving the peer
        Drop,  // close the peer's connection without answering
    };

    // Decides whether a connecting peer is served at all; refused peers are closed at once.
    using PeerFilter = std::function<bool(const PeerCredentials&)>;
    // Called for requests and one-way messages; the reply is sent for requests only.
    using RequestHandler =
        std::function<Outcome(const PeerCredentials&, const MessageDictionary& request, MessageDictionary& reply)>;

    MessageListener(std::string serviceName, bool privileged);
    ~MessageListener();

    MessageListener(const MessageListener&) = delete;
    MessageListener& operator=(const MessageListener&) = delete;

    // Set before Start.
    void SetPeerFilter(PeerFilter filter) { m_filter = std::move(filter); }
    void SetRequestHandler(RequestHandler handler) { m_handler = std::move(handler); }

    // Binds the service's socket (replacing a stale socket file) and starts accepting.
    bool Start();
    // Tells connected peers the service is going away, closes everything and waits for the
    // peers' threads (a handler that is still running is waited for).
    void Stop();

    const std::string& SocketPath() const { return m_socketPath; }

private:
    struct Peer
    {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void Serve(Peer& peer);
    void ReapFinishedPeers();

    const std::string m_serviceName;
    const bool m_privileged;
    std::string m_socketPath;
    PeerFilter m_filter;
    RequestHandler m_handler;

    int m_listenFd = -1;
    int m_stopFd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::mutex m_peersMutex;
    std::list<std::unique_ptr<Peer>> m_peers;
};

} // namespace Velmora::Platform
