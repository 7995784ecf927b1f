/*
 * Carries sends, waits and connects through an owned XPCClient, opening the connection here first
 * when asked, so that a connection error reaches the caller before anything is sent.
 */
#include "IPCClient.h"

#include "XPCClient.h"

namespace Velmora::IPC
{

IPCClient::IPCClient(const std::string& name, const std::string& target, std::chrono::milliseconds replyTimeout,
                     Platform::ServiceScope scope, ConnectWhen connect)
    : IMessageClient(name, target), m_client(std::make_unique<XPCClient>(name, target, replyTimeout, scope, connect))
{
    if (connect == ConnectWhen::Now)
        m_client->Connect(); // keeps the connection just opened
}

// Defined here because destroying the unique_ptr needs the complete XPCClient, which the header
// only declares.
IPCClient::~IPCClient() = default;

IPCErrorCode IPCClient::Send(const std::string& message, SendMode mode)
{
    if (mode == SendMode::ConnectFirst)
    {
        const auto connected = Connect();
        // first is the error; whether the connection is new or was already open makes no
        // difference to a send.
        if (connected.first)
            return connected.first;
    }
    return m_client->Send(message, SendMode::UseOpenConnection);
}

IPCErrorCode IPCClient::SendWithReply(const std::string& message, SendMode mode)
{
    if (mode == SendMode::ConnectFirst)
    {
        const auto connected = Connect();
        if (connected.first)
            return connected.first;
    }
    return m_client->SendWithReply(message, SendMode::UseOpenConnection);
}

IPCErrorCode IPCClient::WaitForReply(std::string& reply)
{
    return m_client->WaitForReply(reply);
}

std::pair<IPCErrorCode, bool> IPCClient::Connect()
{
    return m_client->Connect();
}

IPCErrorCode IPCClient::Reconnect()
{
    return m_client->Reconnect();
}

} // namespace Velmora::IPC
