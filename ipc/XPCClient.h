#pragma once

#include "IMessageClient.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace Velmora::Platform
{
class MessageConnection;
}

namespace Velmora::IPC
{

// IMessageClient over a connection to the service "com.Velmora." + target. Replies arrive on
// the connection's thread and reach the waiting caller through a promise/future pair.
class XPCClient : public IMessageClient
{
public:
    XPCClient(const std::string& name, const std::string& target, std::uint32_t timeoutMs, bool privileged,
              bool connectNow);
    ~XPCClient() override;

    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) override;
    IPCErrorCode WaitForReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

private:
    IPCErrorCode OpenConnection();
    void Disconnect();

    std::unique_ptr<Platform::MessageConnection> m_connection;
    std::atomic<bool> m_connected{false};
    std::shared_future<IPCErrorCode> m_outstanding;
    std::shared_ptr<std::promise<IPCErrorCode>> m_result;
    std::string m_reply; // written by the reply handler before it fulfils m_result
    std::uint32_t m_timeoutMs;
    bool m_privileged;
};

} // namespace Velmora::IPC
