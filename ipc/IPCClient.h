#pragma once

#include "IMessageClient.h"

#include <cstdint>
#include <memory>

namespace Velmora::IPC
{

class XPCClient;

// The client the rest of the program uses; carries its messages through an XPCClient it owns.
class IPCClient : public IMessageClient
{
public:
    // timeoutMs bounds WaitForReply (0: no limit).
    IPCClient(const std::string& name, const std::string& target, std::uint32_t timeoutMs, bool privileged,
              bool connectNow);
    ~IPCClient() override;

    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) override;
    IPCErrorCode WaitForReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

private:
    std::unique_ptr<XPCClient> m_client;
};

} // namespace Velmora::IPC
