#include "MessageFrame.h"

#include <Poco/BinaryReader.h>
#include <Poco/BinaryWriter.h>
#include <Poco/MemoryStream.h>

#include <sstream>

namespace Velmora::Platform
{

namespace
{
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kPayloadHeaderSize = 1 + 8;
// What an idle reader may keep of a large frame it already handed on.
constexpr std::size_t kKeptCapacity = 64 * 1024;
} // namespace

bool EncodeFrame(FrameKind kind, std::uint64_t id, const MessageDictionary& message, std::string& out)
{
    std::string dictionary;
    message.Serialize(dictionary);
    if (kPayloadHeaderSize + dictionary.size() > kMaxFramePayload)
        return false;
    std::ostringstream frame;
    Poco::BinaryWriter writer(frame, Poco::BinaryWriter::BIG_ENDIAN_BYTE_ORDER);
    writer << static_cast<Poco::UInt32>(kPayloadHeaderSize + dictionary.size()) << static_cast<Poco::UInt8>(kind)
           << static_cast<Poco::UInt64>(id);
    writer.writeRaw(dictionary);
    writer.flush();
    out += frame.str();
    return true;
}

FrameReader::Result FrameReader::Next(Frame& frame)
{
    if (m_buffer.size() < kHeaderSize)
        return Result::NeedMore;
    // The length is read as soon as its four bytes are here, the rest once the whole frame is.
    Poco::MemoryInputStream stream(m_buffer.data(), m_buffer.size());
    Poco::BinaryReader reader(stream, Poco::BinaryReader::BIG_ENDIAN_BYTE_ORDER);
    Poco::UInt32 length = 0;
    reader >> length;
    if (length > kMaxFramePayload || length < kPayloadHeaderSize)
        return Result::Malformed;
    if (m_buffer.size() < kHeaderSize + length)
        return Result::NeedMore;

    Poco::UInt8 kind = 0;
    Poco::UInt64 id = 0;
    reader >> kind >> id;
    if (kind < static_cast<std::uint8_t>(FrameKind::Message) || kind > static_cast<std::uint8_t>(FrameKind::Busy))
        return Result::Malformed;
    const char* payload = m_buffer.data() + kHeaderSize;
    if (!frame.message.Parse(payload + kPayloadHeaderSize, length - kPayloadHeaderSize))
        return Result::Malformed;
    frame.kind = static_cast<FrameKind>(kind);
    frame.id = id;
    m_buffer.erase(0, kHeaderSize + length);
    if (m_buffer.empty() && m_buffer.capacity() > kKeptCapacity)
        std::string().swap(m_buffer); // a parked connection does not keep its last large frame's room
    return Result::Ready;
}

} // namespace Velmora::Platform
