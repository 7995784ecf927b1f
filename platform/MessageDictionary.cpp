#include "MessageDictionary.h"

#include <Poco/BinaryWriter.h>

#include <sstream>

namespace Velmora::Platform
{

namespace
{

// Parsing keeps its own cursor rather than Poco::BinaryReader: every length is checked
// against what is left before anything is allocated for it, and BinaryReader::readRaw
// reserves the announced length first.
class Cursor
{
public:
    Cursor(const char* data, std::size_t size) : m_data(data), m_left(size) {}

    bool ReadUint8(std::uint8_t& value)
    {
        if (m_left < 1)
            return false;
        value = static_cast<std::uint8_t>(*m_data);
        Advance(1);
        return true;
    }

    bool ReadUint32(std::uint32_t& value)
    {
        if (m_left < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<std::uint8_t>(m_data[i]);
        Advance(4);
        return true;
    }

    bool ReadBytes(std::uint32_t length, std::string& out)
    {
        if (m_left < length)
            return false;
        out.assign(m_data, length);
        Advance(length);
        return true;
    }

    std::size_t Left() const { return m_left; }

private:
    void Advance(std::size_t n)
    {
        m_data += n;
        m_left -= n;
    }

    const char* m_data;
    std::size_t m_left;
};

} // namespace

void MessageDictionary::SetString(const std::string& key, const std::string& value)
{
    m_entries[key] = Entry{EntryType::String, value};
}

void MessageDictionary::SetData(const std::string& key, const std::string& bytes)
{
    m_entries[key] = Entry{EntryType::Data, bytes};
}

bool MessageDictionary::GetString(const std::string& key, std::string& value) const
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second.type != EntryType::String)
        return false;
    value = it->second.bytes;
    return true;
}

bool MessageDictionary::GetData(const std::string& key, std::string& bytes) const
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second.type != EntryType::Data)
        return false;
    bytes = it->second.bytes;
    return true;
}

// Layout: entry count, then per entry its type byte, key length, key, value length, value.
// Lengths are 32-bit big-endian.
void MessageDictionary::Serialize(std::string& out) const
{
    std::ostringstream wire;
    Poco::BinaryWriter writer(wire, Poco::BinaryWriter::BIG_ENDIAN_BYTE_ORDER);
    writer << static_cast<Poco::UInt32>(m_entries.size());
    for (const auto& [key, entry] : m_entries)
    {
        writer << static_cast<Poco::UInt8>(entry.type) << static_cast<Poco::UInt32>(key.size());
        writer.writeRaw(key);
        writer << static_cast<Poco::UInt32>(entry.bytes.size());
        writer.writeRaw(entry.bytes);
    }
    writer.flush();
    out += wire.str();
}

bool MessageDictionary::Parse(const char* data, std::size_t size)
{
    m_entries.clear();
    Cursor cursor(data, size);
    std::uint32_t count = 0;
    if (!cursor.ReadUint32(count))
        return false;
    // Every entry takes at least 9 bytes, which bounds a forged count before any allocation.
    if (count > cursor.Left() / 9)
        return false;

    std::map<std::string, Entry> entries;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::uint8_t type = 0;
        std::uint32_t keyLength = 0;
        std::uint32_t valueLength = 0;
        std::string key;
        Entry entry;
        if (!cursor.ReadUint8(type) || (type != static_cast<std::uint8_t>(EntryType::String) &&
                                        type != static_cast<std::uint8_t>(EntryType::Data)))
            return false;
        entry.type = static_cast<EntryType>(type);
        if (!cursor.ReadUint32(keyLength) || !cursor.ReadBytes(keyLength, key))
            return false;
        if (!cursor.ReadUint32(valueLength) || !cursor.ReadBytes(valueLength, entry.bytes))
            return false;
        // Keys come in Serialize's order, each once: one message has one wire form, and a
        // repeated key would make it ambiguous.
        if (!entries.empty() && !(entries.rbegin()->first < key))
            return false;
        entries.emplace_hint(entries.end(), std::move(key), std::move(entry));
    }
    if (cursor.Left() != 0)
        return false;
    m_entries = std::move(entries);
    return true;
}

} // namespace Velmora::Platform
