#pragma once

#include "LocalSocket.h"
#include "MessageDictionary.h"
#include "ServicePaths.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Velmora::Platform
{

// Any local user may connect, so what one caller can hold is bounded: connections in all and per
// account (the kernel's SO_PEERCRED uid, a subordinate uid counted as its account's), their time,
// and with them threads and buffered bytes (at most kMaxConnections partial frames of
// kMaxFramePayload each).
constexpr std::size_t kMaxConnections = 32;
constexpr std::size_t kMaxConnectionsPerUser = 4;
// Of kMaxConnections, the ones only root may take: however many accounts fill the rest, an
// administrator (and the package's own scripts) still reach the service.
constexpr std::size_t kConnectionsKeptForRoot = 4;
// A connection that sends nothing between requests.
constexpr std::chrono::milliseconds kIdleTimeout{30000};
// From the first byte of a frame to its last.
constexpr std::chrono::milliseconds kPartialFrameTimeout{10000};
// A peer that does not take its reply.
constexpr std::chrono::milliseconds kReplyTimeout{10000};
// Pause after accept fails for want of descriptors or memory: the backlog stays readable, so
// retrying at once would only spin.
constexpr std::chrono::milliseconds kAcceptBackoff{250};

struct ListenerLimits
{
    std::size_t maxConnections = kMaxConnections;
    std::size_t maxConnectionsPerUser = kMaxConnectionsPerUser;
    std::size_t keptForRoot = kConnectionsKeptForRoot;
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
    std::chrono::milliseconds partialFrameTimeout = kPartialFrameTimeout;
    std::chrono::milliseconds replyTimeout = kReplyTimeout;
    std::chrono::milliseconds acceptBackoff = kAcceptBackoff;
};

// Serving end of a named local service. Each admitted peer is served on a thread of its own,
// one request at a time; a malformed or oversized frame, or a peer past its time, closes that
// peer only. A peer over the limits is sent a Busy frame and closed at once.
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
    // The account a uid counts for in the per-user limits.
    using AccountOf = std::function<uid_t(uid_t)>;

    MessageListener(std::string serviceName, ServiceScope scope);
    ~MessageListener();

    MessageListener(const MessageListener&) = delete;
    MessageListener& operator=(const MessageListener&) = delete;

    // Set before Start.
    void SetPeerFilter(PeerFilter filter) { m_filter = std::move(filter); }
    void SetRequestHandler(RequestHandler handler) { m_handler = std::move(handler); }
    void SetLimits(const ListenerLimits& limits) { m_limits = limits; }
    // By default the system's subordinate uid ranges (SubordinateAccounts::System).
    void SetAccountOf(AccountOf accountOf) { m_accountOf = std::move(accountOf); }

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
        uid_t account = static_cast<uid_t>(-1);
        std::thread thread;
        std::atomic<bool> done{false};
    };

    bool BeginServing(int fd);
    void AcceptLoop();
    void Admit(int fd);
    void Refuse(int fd, uid_t uid, const char* why);
    void Serve(Peer& peer);
    void ReapFinishedPeers();

    const std::string m_serviceName;
    std::string m_socketPath;
    PeerFilter m_filter;
    RequestHandler m_handler;
    ListenerLimits m_limits;
    AccountOf m_accountOf;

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
    // Connections being served, in all and by account; guarded by m_peersMutex.
    std::size_t m_connections = 0;
    std::map<uid_t, std::size_t> m_connectionsByUser;
    std::size_t m_refusals = 0;   // accept thread only
    bool m_acceptFailing = false; // accept thread only
};

// The listening socket systemd passes to a socket-activated service (LISTEN_PID/LISTEN_FDS,
// descriptor 3), made close-on-exec and non-blocking; -1 when this process was not activated,
// was handed more than one socket, or descriptor 3 is not a listening Unix stream socket. The
// activation variables are removed either way so that children do not inherit them.
int TakeActivationSocket();

} // namespace Velmora::Platform
