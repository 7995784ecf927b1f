#pragma once

#include "IMessageClient.h"
#include "ServicePaths.h"

#include <memory>

namespace Velmora::IPC
{

class XPCClient;

// The client the rest of the program uses; carries its messages through an XPCClient it owns.
class IPCClient : public IMessageClient
{
public:
    // replyTimeout bounds WaitForReply (kNoReplyTimeout: no limit).
    IPCClient(const std::string& name, const std::string& target, std::chrono::milliseconds replyTimeout,
              Platform::ServiceScope scope, ConnectWhen connect);
    ~IPCClient() override;

    IPCErrorCode Send(const std::string& message, SendMode mode) override;
    IPCErrorCode SendWithReply(const std::string& message, SendMode mode) override;
    IPCErrorCode WaitForReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

private:
    std::unique_ptr<XPCClient> m_client;
};

} // namespace Velmora::IPC
