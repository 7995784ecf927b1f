#pragma once

#include "IPCErrorCode.h"

#include <chrono>
#include <string>
#include <utility>

namespace Velmora::IPC
{

// Whether a send first opens a connection when none is open, or only uses the open one.
enum class SendMode
{
    ConnectFirst,
    UseOpenConnection,
};

// Whether a client opens its connection when it is made, or leaves that to Connect or a send.
enum class ConnectWhen
{
    Now,
    Later,
};

// Bound on WaitForReply; this one waits as long as the reply takes.
constexpr std::chrono::milliseconds kNoReplyTimeout{0};

// A client of one named service: sends text messages, and requests that wait for one reply.
class IMessageClient
{
public:
    IMessageClient(std::string name, std::string target);
    virtual ~IMessageClient() = default;

    IMessageClient(const IMessageClient&) = delete;
    IMessageClient& operator=(const IMessageClient&) = delete;

    // The client's own name, sent as "source" with every message.
    virtual void SetName(const std::string& name);
    // One-way message.
    virtual IPCErrorCode Send(const std::string& message, SendMode mode) = 0;
    // Hands a request to the connection; collect the reply with WaitForReply.
    virtual IPCErrorCode SendWithReply(const std::string& message, SendMode mode) = 0;
    virtual IPCErrorCode WaitForReply(std::string& reply) = 0;
    // The bool is true when a new connection was opened, false when the open one was kept.
    virtual std::pair<IPCErrorCode, bool> Connect() = 0;
    virtual IPCErrorCode Reconnect() = 0;

    const std::string& GetName() const { return m_name; }
    const std::string& GetTarget() const { return m_target; }

protected:
    std::string m_name;
    std::string m_target;
};

// Sends request (connecting first) and waits for its reply.
IPCErrorCode RequestWithReply(IMessageClient& client, const std::string& request, std::string& reply);

} // namespace Velmora::IPC
