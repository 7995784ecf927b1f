#include "MessageFrame.h"

namespace Velmora::Platform
{

namespace
{
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kPayloadHeaderSize = 1 + 8;
} // namespace

bool EncodeFrame(FrameKind kind, std::uint64_t id, const MessageDictionary& message, std::string& out)
{
    std::string payload;
    payload.push_back(static_cast<char>(kind));
    for (int shift = 56; shift >= 0; shift -= 8)
        payload.push_back(static_cast<char>((id >> shift) & 0xFF));
    message.Serialize(payload);
    if (payload.size() > kMaxFramePayload)
        return false;
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((length >> shift) & 0xFF));
    out += payload;
    return true;
}

FrameReader::Result FrameReader::Next(Frame& frame)
{
    if (m_buffer.size() < kHeaderSize)
        return Result::NeedMore;
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kHeaderSize; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(m_buffer[i]);
    if (length > kMaxFramePayload || length < kPayloadHeaderSize)
        return Result::Malformed;
    if (m_buffer.size() < kHeaderSize + length)
        return Result::NeedMore;

    const char* payload = m_buffer.data() + kHeaderSize;
    const auto kind = static_cast<std::uint8_t>(payload[0]);
    if (kind < static_cast<std::uint8_t>(FrameKind::Message) ||
        kind > static_cast<std::uint8_t>(FrameKind::TerminationImminent))
        return Result::Malformed;
    std::uint64_t id = 0;
    for (std::size_t i = 1; i < kPayloadHeaderSize; ++i)
        id = (id << 8) | static_cast<std::uint8_t>(payload[i]);
    if (!frame.message.Parse(payload + kPayloadHeaderSize, length - kPayloadHeaderSize))
        return Result::Malformed;
    frame.kind = static_cast<FrameKind>(kind);
    frame.id = id;
    m_buffer.erase(0, kHeaderSize + length);
    return Result::Ready;
}

} // namespace Velmora::Platform
