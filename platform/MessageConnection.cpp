/*
 * Runs the client end of a message connection to a local service: callers' threads connect and
 * write, while one worker thread reads the socket and calls the handlers. A request is registered
 * under an id in m_pending before it is written; the reply frame, or the end of the socket, moves
 * its handler to m_completions for the worker to deliver. m_wakeFd rouses the worker and m_stopFd
 * breaks a blocked write. The socket opens on the first send and on the next one after an
 * interruption, but an invalid connection stays so. No handler runs until Resume is called.
 */
#include "MessageConnection.h"

#include "LocalSocket.h"
#include "MessageFrame.h"
#include "ServicePaths.h"

#include "CLog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace Velmora::Platform
{

// Shared between MessageConnection and the worker, whose lambda holds a reference, so the
// descriptors and queues outlive whichever of the two ends first.
class MessageConnection::Impl : public std::enable_shared_from_this<MessageConnection::Impl>
{
public:
    Impl(std::string serviceName, std::string socketPath, ServiceScope scope)
        : m_serviceName(std::move(serviceName)),
          m_socketPath(std::move(socketPath)),
          m_scope(scope),
          m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          m_stopFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
    }

    ~Impl()
    {
        // The worker closes the socket when it ends; one is left here if no worker ever ran.
        const int fd = m_fd.exchange(-1);
        if (fd >= 0)
            ::close(fd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        if (m_stopFd >= 0)
            ::close(m_stopFd);
    }

    void SetEventHandler(ChannelHandler handler)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eventHandler = std::move(handler);
    }

    void Resume()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_thread.joinable() || m_released)
            return;
        auto self = shared_from_this();
        m_thread = std::thread([self] { self->Run(); });
    }

    void Send(const MessageDictionary& message)
    {
        std::string frame;
        // Id 0 marks no request: m_nextId starts at 1, so it matches no pending entry.
        if (!EncodeFrame(FrameKind::Message, 0, message, frame))
        {
            VELMORA_LOG("install", LogLevel::Warning, "Message to " << m_serviceName << " too large, not sent");
            return;
        }
        std::lock_guard<std::mutex> writeLock(m_writeMutex);
        // A plain message has no handler to tell of failure: Busy drops it with only a log line,
        // Closed shows as the invalid event.
        if (ConnectLocked() != Connection::Open)
            return;
        WriteAll(m_fd.load(), frame, m_stopFd);
    }

    void SendWithReply(const MessageDictionary& message, ChannelHandler replyHandler)
    {
        std::uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            id = m_nextId++;
        }
        std::string frame;
        if (!EncodeFrame(FrameKind::Request, id, message, frame))
        {
            // Failures are queued like replies, so the handler runs on the worker and not inside
            // this call.
            Complete(std::move(replyHandler), ChannelError::MessageTooLarge);
            return;
        }
        std::lock_guard<std::mutex> writeLock(m_writeMutex);
        const Connection connection = ConnectLocked();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (connection == Connection::Busy)
            {
                QueueReplyLocked(std::move(replyHandler), ChannelError::ServiceBusy);
                Wake();
                return;
            }
            // Tests m_invalid rather than Closed because Cancel sets m_cancelled first: a request
            // arriving in between is registered below, and Cancel's flush then completes it.
            if (m_invalid)
            {
                QueueReplyLocked(std::move(replyHandler), ChannelError::ConnectionInvalid);
                Wake();
                return;
            }
            // Registered before writing, so the reply cannot overtake its handler.
            m_pending.emplace(id, std::move(replyHandler));
        }
        // A failed write shows up as a hang-up on the reading side, which completes the request.
        WriteAll(m_fd.load(), frame, m_stopFd);
    }

    bool IsHandlerThread()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without a worker, or once Release has taken it, m_thread holds the empty id, which
        // equals no running thread's.
        return m_thread.get_id() == std::this_thread::get_id();
    }

    void Cancel()
    {
        // Set before m_mutex is taken, and m_writeMutex is not taken at all, so a writer waiting
        // for room cannot hold this up. The socket is left for the worker to close.
        m_cancelled = true;
        std::uint64_t one = 1;
        // Never drained: it stays readable and breaks any write that waits for room.
        (void)!::write(m_stopFd, &one, sizeof(one));
        std::lock_guard<std::mutex> lock(m_mutex);
        InvalidateLocked();
        Wake();
    }

    void Release()
    {
        Cancel();
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
            // Moved out under the lock so that the join happens without m_mutex, which the worker
            // needs to finish.
            worker = std::move(m_thread);
        }
        // Wakes again: the worker may have used up Cancel's wake and gone back to poll before
        // m_released was set.
        Wake();
        if (!worker.joinable())
            return;
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach(); // released from one of its own handlers: the thread holds us alive
        else
            worker.join();
    }

private:
    enum class Connection
    {
        Open,
        Busy,   // the service's queue is full; nothing is invalidated
        Closed, // missing, refused, or cancelled: the connection is invalid
    };

    struct Completion
    {
        ChannelHandler handler;
        // The event handler is looked up at delivery, so queued events reach the one set by then.
        bool toEventHandler = false;
        ChannelEvent event;
    };

    void Wake()
    {
        // The eventfd adds up writes, so several wakes before a read become one. That is enough,
        // since each round of Run looks at the whole state afresh.
        std::uint64_t one = 1;
        (void)!::write(m_wakeFd, &one, sizeof(one));
    }

    // For the handler of one request.
    void QueueReplyLocked(ChannelHandler handler, ChannelError error, MessageDictionary message = MessageDictionary())
    {
        QueueLocked(std::move(handler), false, error, std::move(message));
    }

    // For the connection's event handler.
    void QueueEventLocked(ChannelError error, MessageDictionary message = MessageDictionary())
    {
        QueueLocked(nullptr, true, error, std::move(message));
    }

    void QueueLocked(ChannelHandler handler, bool toEventHandler, ChannelError error, MessageDictionary message)
    {
        Completion completion;
        completion.handler = std::move(handler);
        completion.toEventHandler = toEventHandler;
        completion.event.error = error;
        completion.event.message = std::move(message);
        m_completions.push_back(std::move(completion));
    }

    void Complete(ChannelHandler handler, ChannelError error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QueueReplyLocked(std::move(handler), error);
        Wake();
    }

    void FlushPendingLocked(ChannelError error)
    {
        // Each handler is moved out, so it gets a single completion; m_pending is ordered by id,
        // so older requests end first.
        for (auto& entry : m_pending)
            QueueReplyLocked(std::move(entry.second), error);
        m_pending.clear();
    }

    // The connection is dead for good: pending and later requests end as invalid.
    void InvalidateLocked()
    {
        m_invalid = true;
        FlushPendingLocked(ChannelError::ConnectionInvalid);
        // Cancel, Release and a failed connect can all lead here, but the event is raised once.
        if (!m_invalidAnnounced)
        {
            m_invalidAnnounced = true;
            QueueEventLocked(ChannelError::ConnectionInvalid);
        }
    }

    // Holds m_writeMutex. Opens the socket on first use, as nothing is contacted before.
    Connection ConnectLocked()
    {
        if (m_cancelled)
            return Connection::Closed;
        if (m_fd.load() >= 0)
            return Connection::Open;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_invalid)
                return Connection::Closed;
        }
        int fd = ConnectLocalSocket(m_socketPath);
        // errno is read straight after the call, before logging can change it.
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // Someone listens there, but its queue is full: busy, not missing.
            VELMORA_LOG("install", LogLevel::Info, "Service " << m_serviceName << " is busy: its queue is full");
            // m_fd stays -1 and m_invalid unset, so the next send tries again.
            return Connection::Busy;
        }
        if (fd >= 0 && m_scope == ServiceScope::Privileged)
        {
            // A privileged service is only trusted when root serves it. Only the uid is asked
            // for: a user may not read a root process's executable.
            ucred peer{};
            socklen_t length = sizeof(peer);
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0)
            {
                VELMORA_LOG("install", LogLevel::Warning,
                            "Service " << m_serviceName << " is not served by root, not used");
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0)
        {
            VELMORA_LOG("install", LogLevel::Info, "Service " << m_serviceName << " not available at " << m_socketPath);
            std::lock_guard<std::mutex> lock(m_mutex);
            InvalidateLocked();
            Wake();
            return Connection::Closed;
        }
        // Stored before the wake, so the worker's next look at m_fd finds the socket.
        m_fd = fd;
        Wake(); // the worker starts reading the new socket
        return Connection::Open;
    }

    void Deliver()
    {
        for (;;)
        {
            Completion completion;
            ChannelHandler eventHandler;
            {
                // The lock is dropped before a handler runs, so a handler may itself send, cancel
                // or queue more. Taking one entry at a time keeps the queue's order.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_completions.empty())
                    return;
                completion = std::move(m_completions.front());
                m_completions.pop_front();
                eventHandler = m_eventHandler;
            }
            if (completion.toEventHandler)
            {
                if (eventHandler)
                    eventHandler(completion.event);
            }
            else if (completion.handler)
            {
                completion.handler(completion.event);
            }
        }
    }

    void CloseSocket(int fd)
    {
        // Closing under m_writeMutex keeps a writer from using the number after close, when the
        // system may give it to another file.
        std::lock_guard<std::mutex> writeLock(m_writeMutex);
        if (m_fd.load() == fd)
        {
            ::close(fd);
            m_fd = -1;
        }
    }

    void Interrupted(int fd)
    {
        // Finished before m_mutex is taken: elsewhere m_writeMutex is locked first, and the
        // reverse order could deadlock.
        CloseSocket(fd);
        // A half-read frame must not be joined to the bytes of the next socket.
        m_reader.Clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        const ChannelError error = m_refused ? ChannelError::ServiceBusy : ChannelError::ConnectionInterrupted;
        m_refused = false;
        // Invalidating has already completed the requests and queued the final event.
        if (m_invalid)
            return;
        FlushPendingLocked(error);
        QueueEventLocked(error);
    }

    void Dispatch(Frame& frame)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (frame.kind)
        {
        case FrameKind::Reply: {
            auto it = m_pending.find(frame.id);
            if (it == m_pending.end())
                return; // its request was already completed (cancelled)
            QueueReplyLocked(std::move(it->second), ChannelError::None, std::move(frame.message));
            m_pending.erase(it);
            return;
        }
        case FrameKind::Message:
            QueueEventLocked(ChannelError::None, std::move(frame.message));
            return;
        case FrameKind::TerminationImminent:
            QueueEventLocked(ChannelError::TerminationImminent);
            return;
        case FrameKind::Busy:
            m_refused = true; // the hang-up that follows completes the requests
            return;
        case FrameKind::Request:
            return; // clients serve no requests
        }
    }

    // Reads what the socket has; false when the connection ended.
    bool ReadSocket(int fd)
    {
        char buffer[65536];
        bool open = true;
        for (;;)
        {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n > 0)
            {
                m_reader.Append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n < 0 && errno == ECONNRESET)
            {
                // The service closed without reading what we sent: it refused us.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_refused = true;
            }
            open = false; // frames that arrived before the end still count
            break;
        }
        Frame frame;
        for (;;)
        {
            const FrameReader::Result result = m_reader.Next(frame);
            // Whole frames are handled first; only then does the caller learn that the socket
            // ended.
            if (result == FrameReader::Result::NeedMore)
                return open;
            if (result == FrameReader::Result::Malformed)
            {
                VELMORA_LOG("install", LogLevel::Warning,
                            "Malformed frame from " << m_serviceName << ", connection closed");
                return false;
            }
            Dispatch(frame);
        }
    }

    void Run()
    {
        for (;;)
        {
            // Dispatch queues without a wake, so delivery must come before the next poll, or
            // replies would lie there until something else happened.
            Deliver();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Both are tested under one lock, so nothing queued up to then is left behind.
                if (m_released && m_completions.empty())
                    break;
            }
            int fd = m_fd.load();
            // Cancel leaves m_fd alone, so the socket is closed here.
            if (m_cancelled && fd >= 0)
            {
                CloseSocket(fd);
                fd = -1;
            }
            pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
            const nfds_t count = fd >= 0 ? 2 : 1;
            // A signal ends poll with EINTR and zero revents, so the round simply repeats.
            if (::poll(fds, count, -1) < 0 && errno != EINTR)
                break;
            if ((fds[0].revents & POLLIN) != 0)
            {
                // Resets the counter; left readable, it would make poll return at once.
                std::uint64_t value = 0;
                (void)!::read(m_wakeFd, &value, sizeof(value));
            }
            // m_cancelled is looked at again because Cancel may have come during poll; what then
            // arrives is not read.
            if (count == 2 && fds[1].revents != 0 && !m_cancelled)
            {
                if (!ReadSocket(fd))
                    Interrupted(fd);
            }
        }
        Deliver();
        const int fd = m_fd.exchange(-1);
        if (fd >= 0)
            ::close(fd);
    }

    const std::string m_serviceName;
    const std::string m_socketPath;
    const ServiceScope m_scope;
    const int m_wakeFd;
    const int m_stopFd;

    // When both mutexes are held, this one is taken first. A slow write holds it, while m_mutex
    // stays free for the worker to queue and deliver.
    std::mutex m_writeMutex; // serialises writes and changes of m_fd
    // Atomic because the worker reads it without m_writeMutex.
    std::atomic<int> m_fd{-1};
    std::atomic<bool> m_cancelled{false};

    std::mutex m_mutex; // guards everything below
    ChannelHandler m_eventHandler;
    // Requests awaiting a reply, by the id the reply carries.
    std::map<std::uint64_t, ChannelHandler> m_pending;
    std::deque<Completion> m_completions;
    std::uint64_t m_nextId = 1;
    bool m_invalid = false;
    bool m_invalidAnnounced = false;
    bool m_released = false;
    bool m_refused = false; // the open socket was refused (Busy frame, reset)
    std::thread m_thread;

    FrameReader m_reader; // worker thread only
};

std::unique_ptr<MessageConnection> MessageConnection::Create(const std::string& serviceName, ServiceScope scope)
{
    return std::unique_ptr<MessageConnection>(
        new MessageConnection(std::make_shared<Impl>(serviceName, ServiceSocketPath(serviceName, scope), scope)));
}

MessageConnection::MessageConnection(std::shared_ptr<Impl> impl) : m_impl(std::move(impl))
{
}

MessageConnection::~MessageConnection()
{
    // Returns only after the worker has ended and its last handlers have run, unless called from
    // one of those handlers, where the worker finishes on its own.
    m_impl->Release();
}

void MessageConnection::SetEventHandler(ChannelHandler handler)
{
    m_impl->SetEventHandler(std::move(handler));
}

void MessageConnection::Resume()
{
    m_impl->Resume();
}

void MessageConnection::Send(const MessageDictionary& message)
{
    m_impl->Send(message);
}

void MessageConnection::SendWithReply(const MessageDictionary& message, ChannelHandler replyHandler)
{
    m_impl->SendWithReply(message, std::move(replyHandler));
}

void MessageConnection::Cancel()
{
    m_impl->Cancel();
}

bool MessageConnection::IsHandlerThread() const
{
    return m_impl->IsHandlerThread();
}

} // namespace Velmora::Platform
