#pragma once

#include <cstdint>
#include <string>

namespace Velmora::IPC
{

// Result of every IPC operation. True when it is an error; equal when the codes are equal.
class IPCErrorCode
{
public:
    enum Code : std::int32_t
    {
        Success = 0,
        Failure = 1,         // the reply was an error other than invalid or interrupted
        ConnectionError = 2, // invalid or interrupted connection, or no reply in time
        NotSent = 4,         // a request is still waiting for its reply
        NoPendingRequest = 5,
        Busy = 6, // the service is there but refused the connection (too many callers); try later
    };

    IPCErrorCode(std::int32_t code = Success, std::string text = std::string());
    virtual ~IPCErrorCode() = default;

    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;

    std::int32_t GetCode() const { return m_code; }
    const std::string& GetText() const { return m_text; }

    explicit operator bool() const { return m_code != Success; }
    bool operator==(const IPCErrorCode& other) const { return m_code == other.m_code; }
    bool operator!=(const IPCErrorCode& other) const { return m_code != other.m_code; }

    // The one "no error" value; successful operations return a copy of it.
    static const IPCErrorCode& NoError();

private:
    std::int32_t m_code;
    std::string m_text;
};

} // namespace Velmora::IPC
