#pragma once

#include "IMessageClient.h"
#include "ServicePaths.h"

#include <atomic>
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
    XPCClient(const std::string& name, const std::string& target, std::chrono::milliseconds replyTimeout,
              Platform::ServiceScope scope, ConnectWhen connect);
    ~XPCClient() override;

    IPCErrorCode Send(const std::string& message, SendMode mode) override;
    IPCErrorCode SendWithReply(const std::string& message, SendMode mode) override;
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
    std::chrono::milliseconds m_replyTimeout;
    Platform::ServiceScope m_scope;
};

} // namespace Velmora::IPC
