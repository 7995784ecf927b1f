#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Velmora::Platform
{

// A message on the local channel: named entries holding either text or raw bytes.
class MessageDictionary
{
public:
    enum class EntryType : std::uint8_t
    {
        String = 's',
        Data = 'd',
    };

    void SetString(const std::string& key, const std::string& value);
    void SetData(const std::string& key, const std::string& bytes);

    // False when the key is missing or holds the other type.
    bool GetString(const std::string& key, std::string& value) const;
    bool GetData(const std::string& key, std::string& bytes) const;

    bool Contains(const std::string& key) const { return m_entries.count(key) != 0; }
    std::size_t Size() const { return m_entries.size(); }

    // Appends the wire form to out.
    void Serialize(std::string& out) const;
    // Reads exactly [data, data + size); false (and an empty dictionary) on anything malformed.
    bool Parse(const char* data, std::size_t size);

private:
    struct Entry
    {
        EntryType type;
        std::string bytes;
    };

    std::map<std::string, Entry> m_entries;
};

} // namespace Velmora::Platform
