#pragma once

#include "MessageDictionary.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora::Platform
{

// Frames on the wire: a 32-bit big-endian payload length, then the payload: kind (1 byte),
// request id (64-bit big-endian) and the serialized dictionary.
enum class FrameKind : std::uint8_t
{
    Message = 1, // one-way
    Request = 2, // expects exactly one Reply with the same id
    Reply = 3,
    TerminationImminent = 4, // the service is about to go away
    Busy = 5,                // the service refused the connection: too many peers; try later
};

struct Frame
{
    FrameKind kind = FrameKind::Message;
    std::uint64_t id = 0;
    MessageDictionary message;
};

// Upper bound of a payload. Keeps a confused or hostile peer from making us allocate at will.
constexpr std::size_t kMaxFramePayload = 1024 * 1024;

// False when the payload would exceed kMaxFramePayload.
bool EncodeFrame(FrameKind kind, std::uint64_t id, const MessageDictionary& message, std::string& out);

// Collects bytes from a stream socket and cuts them into frames.
class FrameReader
{
public:
    enum class Result
    {
        NeedMore,
        Ready,
        Malformed,
    };

    // The buffer grows with the bytes that arrived, never to a length a peer merely announces.
    void Append(const char* data, std::size_t size) { m_buffer.append(data, size); }
    // Ready fills frame; Malformed is final: the stream cannot be resynchronised.
    Result Next(Frame& frame);
    void Clear() { std::string().swap(m_buffer); }
    // Bytes of a frame that has begun but not ended.
    bool HasPartialFrame() const { return !m_buffer.empty(); }
    // Memory held for bytes received, whether used or not.
    std::size_t HeldBytes() const { return m_buffer.capacity(); }

private:
    std::string m_buffer;
};

} // namespace Velmora::Platform
