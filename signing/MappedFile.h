#pragma once

#include <cstddef>
#include <string>

namespace Velmora::Signing
{

// A whole file mapped read-only, so that signing or verifying a large installer does not copy
// it into memory. An empty file maps to an empty message.
class MappedFile
{
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // False with a reason when path is not a readable regular file.
    bool Open(const std::string& path, std::string& error);

    const void* Data() const;
    std::size_t Size() const { return m_size; }

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace Velmora::Signing
