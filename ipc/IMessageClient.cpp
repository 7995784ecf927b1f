/*
 * Stores a client's names and joins a send to the wait for its reply.
 */
#include "IMessageClient.h"

namespace Velmora::IPC
{

IMessageClient::IMessageClient(std::string name, std::string target)
    : m_name(std::move(name)), m_target(std::move(target))
{
}

void IMessageClient::SetName(const std::string& name)
{
    m_name = name;
}

IPCErrorCode RequestWithReply(IMessageClient& client, const std::string& request, std::string& reply)
{
    const IPCErrorCode sent = client.SendWithReply(request, SendMode::ConnectFirst);
    // Without a sent request there is nothing to wait for; reply stays untouched.
    if (sent)
        return sent;
    return client.WaitForReply(reply);
}

} // namespace Velmora::IPC
