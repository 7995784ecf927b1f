#pragma once

#include "MessageDictionary.h"
#include "ServicePaths.h"

#include <functional>
#include <memory>
#include <string>

namespace Velmora::Platform
{

enum class ChannelError
{
    None,
    ConnectionInvalid,     // nobody serves the name, or the connection was cancelled
    ConnectionInterrupted, // the service went away; a later send connects again
    TerminationImminent,   // the service announced it is going away
    MessageTooLarge,       // the message was not sent: it exceeds the frame limit
    ServiceBusy,           // the service is there but refused us (too many callers, full queue,
                           // connection reset); a later send connects again
};

// What a handler receives: an error, or a message when error is None.
struct ChannelEvent
{
    ChannelError error = ChannelError::None;
    MessageDictionary message;

    bool IsError() const { return error != ChannelError::None; }
};

using ChannelHandler = std::function<void(const ChannelEvent&)>;

// Client end of a connection to a named local service. Creating one contacts nobody; the
// socket is opened by the first send. Event and reply handlers run on one background thread
// per connection, started by Resume, never on the caller's thread.
//
// Replies: each SendWithReply handler is called exactly once: with the reply, or with
// ConnectionInvalid (service missing, connection cancelled), ConnectionInterrupted (the service
// went away before replying), ServiceBusy or MessageTooLarge.
//
// Destroying the connection cancels it and waits for its thread, so no handler runs afterwards
// (unless it is destroyed from one of its own handlers).
class MessageConnection
{
public:
    static std::unique_ptr<MessageConnection> Create(const std::string& serviceName, ServiceScope scope);
    ~MessageConnection();

    MessageConnection(const MessageConnection&) = delete;
    MessageConnection& operator=(const MessageConnection&) = delete;

    // Set before Resume.
    void SetEventHandler(ChannelHandler handler);
    void Resume();
    void Send(const MessageDictionary& message);
    void SendWithReply(const MessageDictionary& message, ChannelHandler replyHandler);
    // Completes every pending reply with ConnectionInvalid, then the event handler sees
    // ConnectionInvalid and the connection ends.
    void Cancel();
    // True on the connection's own thread, where its handlers run (and nothing may wait for
    // a reply: it would wait for itself).
    bool IsHandlerThread() const;

    class Impl;

private:
    explicit MessageConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

} // namespace Velmora::Platform
