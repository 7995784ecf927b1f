/*
 * Sends text messages over one connection and hands each reply from the connection's thread to the
 * thread that waits for it. SendWithReply gives a promise to the reply handler and keeps its
 * future; WaitForReply takes that future away, which frees the client for the next request. While
 * a future is held, both sends answer NotSent, so one request at a time is outstanding. Opening a
 * connection first closes the previous one, and closing waits until no handler can touch this
 * object.
 */
#include "XPCClient.h"

#include "MessageConnection.h"

#include <cassert>
#include <chrono>
#include <thread>

namespace Velmora::IPC
{

namespace
{
const char* const kServicePrefix = "com.Velmora.";

Platform::MessageDictionary MakeMessage(const std::string& source, const std::string& message)
{
    Platform::MessageDictionary dictionary;
    dictionary.SetString("source", source);
    dictionary.SetData("message", message);
    return dictionary;
}

void Fulfil(std::promise<IPCErrorCode>& promise, const IPCErrorCode& result)
{
    try
    {
        promise.set_value(result);
    }
    catch (const std::future_error&)
    {
        // already completed: each request is answered once
    }
}
} // namespace

XPCClient::XPCClient(const std::string& name, const std::string& target, std::chrono::milliseconds replyTimeout,
                     Platform::ServiceScope scope, ConnectWhen connect)
    : IMessageClient(name, target),
      m_result(std::make_shared<std::promise<IPCErrorCode>>()),
      m_replyTimeout(replyTimeout),
      m_scope(scope)
{
    // A virtual call in a constructor runs this class's own Connect, not an override further down.
    if (connect == ConnectWhen::Now)
        Connect();
}

XPCClient::~XPCClient()
{
    Disconnect();
}

std::pair<IPCErrorCode, bool> XPCClient::Connect()
{
    if (m_connected)
        return {IPCErrorCode::NoError(), false};
    return {OpenConnection(), true};
}

IPCErrorCode XPCClient::Reconnect()
{
    return OpenConnection();
}

IPCErrorCode XPCClient::OpenConnection()
{
    Disconnect();
    m_result = std::make_shared<std::promise<IPCErrorCode>>();
    m_outstanding = std::shared_future<IPCErrorCode>();

    // Set before Resume, so that an event reporting the connection lost is not overwritten by a
    // late true.
    m_connected = true;
    m_connection = Platform::MessageConnection::Create(kServicePrefix + m_target, m_scope);
    Platform::MessageConnection* connection = m_connection.get();
    // The captured this and plain pointer stay valid while the handler can run, because Disconnect
    // releases the connection before either is gone.
    connection->SetEventHandler([this, connection](const Platform::ChannelEvent& event) {
        switch (event.error)
        {
        case Platform::ChannelError::None:
        case Platform::ChannelError::ConnectionInterrupted:
        case Platform::ChannelError::ServiceBusy:
            return; // the connection stays usable
        case Platform::ChannelError::TerminationImminent:
            connection->Cancel();
            return;
        default:
            m_connected = false;
            return;
        }
    });
    connection->Resume();
    // Success here does not mean the service answered; a failure shows up later, in an event or in
    // a request's result.
    return IPCErrorCode::NoError();
}

void XPCClient::Disconnect()
{
    if (m_connected && m_connection)
    {
        m_connection->Cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m_outstanding.valid())
    {
        // The cancellation completes it; its result no longer matters.
        std::shared_future<IPCErrorCode> request = std::move(m_outstanding);
        m_outstanding = std::shared_future<IPCErrorCode>();
        request.wait();
    }
    // Gives the event handler up to 10 x 10 ms = 100 ms to clear m_connected.
    for (int i = 0; i < 10 && m_connected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Releasing waits for the connection's thread, so no handler runs after this.
    m_connection.reset();
    m_connected = false;
}

IPCErrorCode XPCClient::Send(const std::string& message, SendMode mode)
{
    if (m_outstanding.valid())
        return IPCErrorCode::NotSent;
    if (mode == SendMode::ConnectFirst)
        Connect();
    if (m_connection)
        m_connection->Send(MakeMessage(m_name, message));
    return IPCErrorCode::NoError();
}

IPCErrorCode XPCClient::SendWithReply(const std::string& message, SendMode mode)
{
    // The future stays valid until it is collected, so this refuses a new request even when the
    // earlier reply has already arrived.
    if (m_outstanding.valid())
        return IPCErrorCode::NotSent;
    if (mode == SendMode::ConnectFirst)
        Connect();

    // The handler holds its own share of the promise, so it can still complete this request after
    // m_result is replaced.
    auto result = std::make_shared<std::promise<IPCErrorCode>>();
    m_result = result;
    m_outstanding = result->get_future().share();
    // Cleared so that a reply without a "message" field gives empty text, not the previous answer.
    m_reply.clear();

    if (!m_connection)
    {
        // Completed at once, so the caller learns of the error from WaitForReply, as with other
        // connection errors.
        Fulfil(*result, IPCErrorCode(IPCErrorCode::ConnectionError));
        return IPCErrorCode::NoError();
    }
    m_connection->SendWithReply(MakeMessage(m_name, message), [this, result](const Platform::ChannelEvent& event) {
        IPCErrorCode outcome = IPCErrorCode::NoError();
        switch (event.error)
        {
        case Platform::ChannelError::None: {
            std::string payload;
            if (event.message.GetData("message", payload))
                m_reply = payload;
            break;
        }
        case Platform::ChannelError::ConnectionInvalid:
        case Platform::ChannelError::ConnectionInterrupted:
            outcome = IPCErrorCode(IPCErrorCode::ConnectionError);
            break;
        case Platform::ChannelError::ServiceBusy:
            outcome = IPCErrorCode(IPCErrorCode::Busy);
            break;
        default:
            outcome = IPCErrorCode(IPCErrorCode::Failure);
            break;
        }
        // Must come last: completing the promise makes the m_reply written above visible to the
        // thread that returns from get.
        Fulfil(*result, outcome);
    });
    return IPCErrorCode::NoError();
}

IPCErrorCode XPCClient::WaitForReply(std::string& reply)
{
    if (!m_outstanding.valid())
        return IPCErrorCode::NoPendingRequest;
    // The reply is delivered on the connection's thread: waiting there would never end.
    assert(!m_connection || !m_connection->IsHandlerThread());

    std::shared_future<IPCErrorCode> request = std::move(m_outstanding);
    m_outstanding = std::shared_future<IPCErrorCode>();

    // A timeout of zero skips the timed wait, and the get further down blocks until the request
    // completes.
    if (m_replyTimeout > kNoReplyTimeout && request.wait_for(m_replyTimeout) != std::future_status::ready)
    {
        // Too late: cancelling completes the request with a connection error.
        if (m_connection)
            m_connection->Cancel();
        return request.get();
    }
    const IPCErrorCode result = request.get();
    // Copied after an error too; the text is then empty, as SendWithReply cleared it.
    reply = m_reply;
    return result;
}

} // namespace Velmora::IPC
