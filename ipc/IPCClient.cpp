#include "IPCClient.h"

#include "XPCClient.h"

namespace Velmora::IPC
{

IPCClient::IPCClient(const std::string& name, const std::string& target, std::uint32_t timeoutMs, bool privileged,
                     bool connectNow)
    : IMessageClient(name, target),
      m_client(std::make_unique<XPCClient>(name, target, timeoutMs, privileged, connectNow))
{
    if (connectNow)
        m_client->Connect(); // keeps the connection just opened
}

IPCClient::~IPCClient() = default;

IPCErrorCode IPCClient::Send(const std::string& message, bool connectFirst)
{
    if (connectFirst)
    {
        const auto connected = Connect();
        if (connected.first)
            return connected.first;
    }
    return m_client->Send(message, false);
}

IPCErrorCode IPCClient::SendWithReply(const std::string& message, bool connectFirst)
{
    if (connectFirst)
    {
        const auto connected = Connect();
        if (connected.first)
            return connected.first;
    }
    return m_client->SendWithReply(message, false);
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
