#pragma once

#include <string>

namespace Velmora::Test
{

// A fresh private directory under the system's temporary directory, removed with everything in
// it when the object goes.
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& Path() const { return m_path; }
    // Path of a name inside the directory.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Writes (creating or replacing) a file with the given bytes; false when it cannot.
bool WriteFile(const std::string& path, const std::string& content);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Deterministic test content: size bytes of a pattern that differs with seed.
std::string PatternBytes(std::size_t size, unsigned seed = 1);
// Lower-case hexadecimal MD5 of a byte string.
std::string Md5Hex(const std::string& bytes);

} // namespace Velmora::Test
