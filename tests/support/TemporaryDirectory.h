#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Velmora::Test
{

// A fresh private directory under the system's temporary directory, removed with everything in
// it when the object goes. Its path has no symbolic links, so paths derived from it compare
// equal to what the code under test resolves.
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& Path() const { return m_path; }
    // The same path for boost::filesystem code, e.g. dir.FsPath() / "a" / "b".
    boost::filesystem::path FsPath() const { return m_path; }
    // Path of a name inside the directory.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Writes (creating or replacing) a file with the given bytes, creating missing parent folders;
// false when it cannot.
bool WriteFile(const std::string& path, const std::string& content);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Deterministic test content: size bytes of a pattern that differs with seed.
std::string PatternBytes(std::size_t size, unsigned seed = 1);
// Lower-case hexadecimal MD5 of a byte string.
std::string Md5Hex(const std::string& bytes);

} // namespace Velmora::Test
