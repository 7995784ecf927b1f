#pragma once

#include "LocalSocket.h"
#include "MessageDictionary.h"
#include "ServicePaths.h"

#include <sys/types.h>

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

    MessageListener(std::string serviceName, ServiceScope scope);
    ~MessageListener();

    MessageListener(const MessageListener&) = delete;
    MessageListener& operator=(const MessageListener&) = delete;

    // Set before Start.
    void SetPeerFilter(PeerFilter filter) { m_filter = std::move(filter); }
    void SetRequestHandler(RequestHandler handler) { m_handler = std::move(handler); }

    // Binds the service's socket and starts accepting. Refuses (false) while another instance
    // answers on the socket path; a socket file nobody answers on is stale and replaced.
    bool Start();
    // Serves on a socket that is already bound and listening (socket activation). Takes the
    // descriptor; the socket file belongs to whoever bound it and is never touched.
    bool StartOnDescriptor(int fd);
    // Tells connected peers the service is going away, closes everything and waits for the
    // peers' threads (a handler that is still running is waited for). Removes the socket file
    // only when Start bound it and no newer instance has replaced it since.
    void Stop();

    const std::string& SocketPath() const { return m_socketPath; }

private:
    struct Peer
    {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    bool BeginServing(int fd);
    void AcceptLoop();
    void Serve(Peer& peer);
    void ReapFinishedPeers();

    const std::string m_serviceName;
    std::string m_socketPath;
    PeerFilter m_filter;
    RequestHandler m_handler;

    int m_listenFd = -1;
    // Identity of the socket file Start bound (ownsSocketFile false: none, or not ours).
    bool m_ownsSocketFile = false;
    dev_t m_socketDevice = 0;
    ino_t m_socketInode = 0;
    int m_stopFd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::mutex m_peersMutex;
    std::list<std::unique_ptr<Peer>> m_peers;
};

// The listening socket systemd passes to a socket-activated service (LISTEN_PID/LISTEN_FDS,
// descriptor 3), made close-on-exec and non-blocking; -1 when this process was not activated,
// was handed more than one socket, or descriptor 3 is not a listening Unix stream socket. The
// activation variables are removed either way so that children do not inherit them.
int TakeActivationSocket();

} // namespace Velmora::Platform
