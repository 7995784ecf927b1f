#include "MessageListener.h"

#include "MessageFrame.h"
#include "ServicePaths.h"
#include "SubordinateAccounts.h"

#include "CLog.h"

#include <Poco/NumberParser.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Velmora::Platform
{

namespace
{

// Serialises the check-and-replace of one service's socket file among instances starting or
// stopping at the same moment. Best effort: when the lock file is unusable only that narrow
// race stays open, so it does not stop a start.
class SocketFileLock
{
public:
    explicit SocketFileLock(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR)
        {
        }
    }
    ~SocketFileLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketFileLock(const SocketFileLock&) = delete;
    SocketFileLock& operator=(const SocketFileLock&) = delete;

private:
    int m_fd;
};

enum class Occupant
{
    Nobody, // no file, or a file nobody listens on
    Live,   // another instance accepts connections there
    Unknown,
};

Occupant ProbeSocketPath(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Occupant::Unknown;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int error = errno;
    ::close(fd);
    if (result == 0 || error == EAGAIN) // EAGAIN: alive, its backlog is full
        return Occupant::Live;
    if (error == ECONNREFUSED || error == ENOENT)
        return Occupant::Nobody;
    errno = error;
    return Occupant::Unknown;
}

bool IsListeningUnixStream(int fd)
{
    int value = 0;
    socklen_t length = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value == 0)
        return false;
    length = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM)
        return false;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof(address);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
           address.ss_family == AF_UNIX;
}

bool MakeCloseOnExecAndNonBlocking(int fd)
{
    const int descriptorFlags = ::fcntl(fd, F_GETFD);
    const int statusFlags = ::fcntl(fd, F_GETFL);
    return descriptorFlags >= 0 && statusFlags >= 0 && ::fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) == 0 &&
           ::fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) == 0;
}

// A positive decimal number filling the whole text, -1 otherwise.
long ParsePositive(const char* text)
{
    // NumberParser alone would also take leading blanks and a sign; '\0' as the thousands
    // separator keeps "1,000" out.
    Poco::Int64 value = 0;
    if (text == nullptr || *text < '0' || *text > '9' || !Poco::NumberParser::tryParse64(text, value, '\0'))
        return -1;
    return value > 0 ? static_cast<long>(value) : -1;
}

std::string DirectoryOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

} // namespace

MessageListener::MessageListener(std::string serviceName, ServiceScope scope)
    : m_serviceName(std::move(serviceName)),
      m_socketPath(ServiceSocketPath(m_serviceName, scope)),
      m_accountOf([](uid_t uid) { return SubordinateAccounts::System().AccountOf(uid); })
{
}

MessageListener::~MessageListener()
{
    Stop();
}

bool MessageListener::Start()
{
    if (m_listenFd >= 0 || m_socketPath.empty())
        return false;
    const std::string directory = DirectoryOf(m_socketPath);
    if (!MakeDirectories(directory, 0755))
    {
        VELMORA_LOG("install", LogLevel::Error, "Cannot create service directory " << directory);
        return false;
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_socketPath.c_str(), m_socketPath.size());
    // Bound under a temporary name and renamed into place, so a client never meets a
    // half-made socket and a stale one is replaced in one step.
    const std::string temporary = directory + "/." + m_serviceName + "." + std::to_string(::getpid());
    sockaddr_un temporaryAddress{};
    temporaryAddress.sun_family = AF_UNIX;
    if (temporary.size() >= sizeof(temporaryAddress.sun_path))
        return false;
    std::memcpy(temporaryAddress.sun_path, temporary.c_str(), temporary.size());

    SocketFileLock lock(directory + "/." + m_serviceName + ".lock");
    const Occupant occupant = ProbeSocketPath(address);
    if (occupant == Occupant::Live)
    {
        VELMORA_LOG("install", LogLevel::Error,
                    "Not serving " << m_serviceName << ": another instance answers at " << m_socketPath);
        return false;
    }
    if (occupant == Occupant::Unknown)
    {
        VELMORA_LOG("install", LogLevel::Error,
                    "Not serving " << m_serviceName << ": cannot probe " << m_socketPath << ": "
                                   << std::strerror(errno));
        return false;
    }

    ::unlink(temporary.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    struct stat bound
    {
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&temporaryAddress), sizeof(temporaryAddress)) != 0 ||
        ::chmod(temporary.c_str(), 0666) != 0 || ::listen(fd, 64) != 0 || ::lstat(temporary.c_str(), &bound) != 0 ||
        ::rename(temporary.c_str(), m_socketPath.c_str()) != 0)
    {
        VELMORA_LOG("install", LogLevel::Error, "Cannot listen at " << m_socketPath << ": " << std::strerror(errno));
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    if (!BeginServing(fd))
    {
        ::unlink(m_socketPath.c_str()); // still ours: the lock is held
        ::close(fd);
        return false;
    }
    // The socket file's own inode: fstat of the descriptor reports the socket's, never this.
    m_ownsSocketFile = true;
    m_socketDevice = bound.st_dev;
    m_socketInode = bound.st_ino;
    return true;
}

bool MessageListener::StartOnDescriptor(int fd)
{
    if (fd < 0)
        return false;
    if (m_listenFd >= 0 || !IsListeningUnixStream(fd) || !MakeCloseOnExecAndNonBlocking(fd))
    {
        VELMORA_LOG("install", LogLevel::Error,
                    "Not serving " << m_serviceName << " on descriptor " << fd
                                   << ": not a listening Unix stream socket");
        ::close(fd);
        return false;
    }
    if (!BeginServing(fd))
    {
        ::close(fd);
        return false;
    }
    m_ownsSocketFile = false;
    return true;
}

bool MessageListener::BeginServing(int fd)
{
    m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_stopFd < 0)
    {
        VELMORA_LOG("install", LogLevel::Error, "Not serving " << m_serviceName << ": " << std::strerror(errno));
        return false;
    }
    m_listenFd = fd;
    m_stopping = false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void MessageListener::Stop()
{
    if (m_listenFd < 0)
        return;
    // Stop joins the accept thread and every serving thread: from one of them it would wait
    // for itself (a request handler must never stop its own listener).
    assert(std::this_thread::get_id() != m_acceptThread.get_id());
    m_stopping = true;
    std::uint64_t one = 1;
    (void)!::write(m_stopFd, &one, sizeof(one));
    if (m_acceptThread.joinable())
        m_acceptThread.join();

    // Only remove the socket file if it is still ours: a newer instance may have replaced it.
    if (m_ownsSocketFile)
    {
        SocketFileLock lock(DirectoryOf(m_socketPath) + "/." + m_serviceName + ".lock");
        struct stat onDisk
        {
        };
        if (::lstat(m_socketPath.c_str(), &onDisk) == 0 && S_ISSOCK(onDisk.st_mode) &&
            onDisk.st_dev == m_socketDevice && onDisk.st_ino == m_socketInode)
            ::unlink(m_socketPath.c_str());
        m_ownsSocketFile = false;
    }
    ::close(m_listenFd);
    m_listenFd = -1;

    std::list<std::unique_ptr<Peer>> peers;
    {
        std::lock_guard<std::mutex> lock(m_peersMutex);
        peers.swap(m_peers);
    }
    for (auto& peer : peers)
    {
        assert(std::this_thread::get_id() != peer->thread.get_id());
        if (peer->thread.joinable())
            peer->thread.join();
    }
    ::close(m_stopFd);
    m_stopFd = -1;
}

void MessageListener::ReapFinishedPeers()
{
    std::lock_guard<std::mutex> lock(m_peersMutex);
    for (auto it = m_peers.begin(); it != m_peers.end();)
    {
        if ((*it)->done)
        {
            (*it)->thread.join();
            it = m_peers.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void MessageListener::AcceptLoop()
{
    while (!m_stopping)
    {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if ((fds[1].revents & POLLIN) != 0)
            break;
        ReapFinishedPeers();
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
        {
            m_acceptFailing = false;
            Admit(fd);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
            continue;
        // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): the waiting peer stays
        // in the backlog, so wait before trying again; finishing peers free descriptors meanwhile.
        if (!m_acceptFailing)
            VELMORA_LOG("install", LogLevel::Warning,
                        m_serviceName << ": cannot accept (" << std::strerror(errno) << "), retrying every "
                                      << m_limits.acceptBackoff.count() << " ms");
        m_acceptFailing = true;
        pollfd stop = {m_stopFd, POLLIN, 0};
        ::poll(&stop, 1, static_cast<int>(m_limits.acceptBackoff.count()));
    }
}

void MessageListener::Admit(int fd)
{
    // Counted by the kernel's uid of the connecting process: nothing the peer sends decides it.
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    {
        VELMORA_LOG("install", LogLevel::Warning, m_serviceName << ": peer credentials unavailable, refused");
        ::close(fd);
        return;
    }
    // Outside the lock: it may read the system's list of ranges.
    const uid_t account = m_accountOf ? m_accountOf(peer.uid) : peer.uid;
    std::lock_guard<std::mutex> lock(m_peersMutex);
    const std::size_t open = account == 0
                                 ? m_limits.maxConnections
                                 : m_limits.maxConnections - std::min(m_limits.keptForRoot, m_limits.maxConnections);
    if (m_connections >= open)
    {
        Refuse(fd, peer.uid, account == 0 ? "connections" : "connections (the rest are kept for root)");
        return;
    }
    std::size_t& ofUser = m_connectionsByUser[account];
    if (ofUser >= m_limits.maxConnectionsPerUser)
    {
        Refuse(fd, peer.uid, "connections of that account");
        return;
    }
    ++ofUser;
    ++m_connections;
    auto admitted = std::make_unique<Peer>();
    admitted->fd = fd;
    admitted->account = account;
    Peer* raw = admitted.get();
    m_peers.push_back(std::move(admitted));
    raw->thread = std::thread([this, raw] { Serve(*raw); });
}

void MessageListener::Refuse(int fd, uid_t uid, const char* why)
{
    // One attempt, never waiting: a refused peer gets no more of this thread than that.
    std::string frame;
    EncodeFrame(FrameKind::Busy, 0, MessageDictionary(), frame);
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    // Logged at 1, 2, 4, 8, ... refusals, so a flood cannot flood the log.
    ++m_refusals;
    if ((m_refusals & (m_refusals - 1)) == 0)
        VELMORA_LOG("install", LogLevel::Warning,
                    m_serviceName << ": busy, refused uid " << uid << " (too many " << why << "); " << m_refusals
                                  << " refused so far");
}

void MessageListener::Serve(Peer& peer)
{
    using Clock = std::chrono::steady_clock;
    const int fd = peer.fd;
    PeerCredentials credentials;
    // Read once, at the start: the pidfd and start time taken now stand for the process that
    // connected for as long as the connection lasts.
    bool admitted = ReadPeerCredentials(fd, credentials);
    credentials.account = peer.account;
    if (!admitted)
        VELMORA_LOG("install", LogLevel::Warning, m_serviceName << ": peer credentials unavailable, refused");
    else if (m_filter && !m_filter(credentials))
        admitted = false;

    FrameReader reader;
    char buffer[65536];
    bool open = admitted;
    Clock::time_point idleSince = Clock::now();
    Clock::time_point frameSince = idleSince;
    while (open)
    {
        const bool partial = reader.HasPartialFrame();
        const Clock::time_point deadline =
            partial ? frameSince + m_limits.partialFrameTimeout : idleSince + m_limits.idleTimeout;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
        {
            VELMORA_LOG("install", LogLevel::Info,
                        m_serviceName << ": closed connection of pid " << credentials.pid
                                      << (partial ? ", its frame took too long" : ", idle too long"));
            break;
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR)
            break;
        if ((fds[1].revents & POLLIN) != 0)
        {
            std::string frame;
            EncodeFrame(FrameKind::TerminationImminent, 0, MessageDictionary(), frame);
            WriteAll(fd, frame, -1, m_limits.replyTimeout);
            break;
        }
        if (fds[0].revents == 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        if (n > 0)
        {
            if (!reader.HasPartialFrame())
                frameSince = Clock::now();
            reader.Append(buffer, static_cast<std::size_t>(n));
        }

        Frame frame;
        for (;;)
        {
            const FrameReader::Result result = reader.Next(frame);
            if (result == FrameReader::Result::NeedMore)
                break;
            if (result == FrameReader::Result::Malformed)
            {
                VELMORA_LOG("install", LogLevel::Warning,
                            m_serviceName << ": malformed frame from pid " << credentials.pid << ", connection closed");
                open = false;
                break;
            }
            // What follows a whole frame is the start of the next one.
            idleSince = frameSince = Clock::now();
            if (frame.kind != FrameKind::Request && frame.kind != FrameKind::Message)
                continue;
            MessageDictionary reply;
            const Outcome outcome = m_handler ? m_handler(credentials, frame.message, reply) : Outcome::Drop;
            if (outcome == Outcome::Drop)
            {
                open = false;
                break;
            }
            if (frame.kind == FrameKind::Request)
            {
                std::string out;
                if (!EncodeFrame(FrameKind::Reply, frame.id, reply, out))
                {
                    // An answer that cannot be framed is no answer: the client sees the hang-up.
                    open = false;
                    break;
                }
                if (!WriteAll(fd, out, m_stopFd, m_limits.replyTimeout))
                {
                    open = false;
                    break;
                }
            }
            idleSince = frameSince = Clock::now(); // the handler's time is not the peer's
        }
    }
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(m_peersMutex);
        --m_connections;
        auto user = m_connectionsByUser.find(peer.account);
        if (user != m_connectionsByUser.end() && --user->second == 0)
            m_connectionsByUser.erase(user);
    }
    peer.done = true;
}

int TakeActivationSocket()
{
    // Read before unsetenv, which frees the strings.
    const bool announced = std::getenv("LISTEN_PID") != nullptr;
    const long pid = ParsePositive(std::getenv("LISTEN_PID"));
    const long count = ParsePositive(std::getenv("LISTEN_FDS"));
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Another pid: the variables were inherited from a parent and the sockets are not ours.
    if (!announced || pid != static_cast<long>(::getpid()))
        return -1;

    constexpr int kFirst = 3; // SD_LISTEN_FDS_START
    if (count > 0 && count < 1024)
    {
        for (int fd = kFirst; fd < kFirst + static_cast<int>(count); ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC); // whatever we do not use must not leak into children
    }
    if (count != 1)
    {
        VELMORA_LOG("install", LogLevel::Error,
                    "Socket activation with LISTEN_FDS " << count << " instead of one socket");
        return -1;
    }
    if (!IsListeningUnixStream(kFirst) || !MakeCloseOnExecAndNonBlocking(kFirst))
    {
        VELMORA_LOG("install", LogLevel::Error,
                    "Socket activation: descriptor 3 is not a listening Unix stream socket");
        return -1;
    }
    return kFirst;
}

} // namespace Velmora::Platform
