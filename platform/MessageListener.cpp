#include "MessageListener.h"

#include "MessageFrame.h"
#include "ServicePaths.h"

#include "CLog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Velmora::Platform
{

MessageListener::MessageListener(std::string serviceName, bool privileged)
    : m_serviceName(std::move(serviceName)),
      m_privileged(privileged),
      m_socketPath(ServiceSocketPath(m_serviceName, privileged))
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
    const std::string directory = ServiceDirectory(m_privileged);
    if (!MakeDirectories(directory, 0755))
    {
        VELMORA_LOG("install", LogLevel::Error, "Cannot create service directory " << directory);
        return false;
    }

    // Bound under a temporary name and renamed into place, so a client never meets a
    // half-made socket and a stale one is replaced in one step.
    const std::string temporary = directory + "/." + m_serviceName + "." + std::to_string(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (temporary.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, temporary.c_str(), temporary.size());
    ::unlink(temporary.c_str());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(temporary.c_str(), 0666) != 0 || ::listen(fd, 64) != 0 ||
        ::rename(temporary.c_str(), m_socketPath.c_str()) != 0)
    {
        VELMORA_LOG("install", LogLevel::Error, "Cannot listen at " << m_socketPath << ": " << std::strerror(errno));
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    m_listenFd = fd;
    m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stopping = false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void MessageListener::Stop()
{
    if (m_listenFd < 0)
        return;
    m_stopping = true;
    std::uint64_t one = 1;
    (void)!::write(m_stopFd, &one, sizeof(one));
    if (m_acceptThread.joinable())
        m_acceptThread.join();

    // Only remove the socket file if it is still ours (a newer instance may have replaced it).
    struct stat onDisk
    {
    };
    struct stat ours
    {
    };
    if (::stat(m_socketPath.c_str(), &onDisk) == 0 && ::fstat(m_listenFd, &ours) == 0 && onDisk.st_ino == ours.st_ino)
        ::unlink(m_socketPath.c_str());
    ::close(m_listenFd);
    m_listenFd = -1;

    std::list<std::unique_ptr<Peer>> peers;
    {
        std::lock_guard<std::mutex> lock(m_peersMutex);
        peers.swap(m_peers);
    }
    for (auto& peer : peers)
    {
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
        if (fd < 0)
            continue;
        auto peer = std::make_unique<Peer>();
        peer->fd = fd;
        Peer* raw = peer.get();
        std::lock_guard<std::mutex> lock(m_peersMutex);
        m_peers.push_back(std::move(peer));
        raw->thread = std::thread([this, raw] { Serve(*raw); });
    }
}

void MessageListener::Serve(Peer& peer)
{
    const int fd = peer.fd;
    PeerCredentials credentials;
    bool admitted = ReadPeerCredentials(fd, credentials);
    if (!admitted)
        VELMORA_LOG("install", LogLevel::Warning, m_serviceName << ": peer credentials unavailable, refused");
    else if (m_filter && !m_filter(credentials))
        admitted = false;

    FrameReader reader;
    char buffer[65536];
    bool open = admitted;
    while (open)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if ((fds[1].revents & POLLIN) != 0)
        {
            std::string frame;
            EncodeFrame(FrameKind::TerminationImminent, 0, MessageDictionary(), frame);
            WriteAll(fd, frame, -1);
            break;
        }
        if (fds[0].revents == 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        if (n > 0)
            reader.Append(buffer, static_cast<std::size_t>(n));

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
                if (!WriteAll(fd, out, m_stopFd))
                {
                    open = false;
                    break;
                }
            }
        }
    }
    ::close(fd);
    peer.done = true;
}

} // namespace Velmora::Platform
