#include "TemporaryDirectory.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Velmora::Test
{

TemporaryDirectory::TemporaryDirectory()
{
    const std::string pattern = (boost::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("cannot create a temporary directory");
    m_path = boost::filesystem::canonical(name.data()).string();
}

TemporaryDirectory::~TemporaryDirectory()
{
    boost::system::error_code ignored;
    // A test may have taken the owner's rights away; removal needs them back.
    boost::filesystem::permissions(m_path, boost::filesystem::owner_all, ignored);
    boost::filesystem::remove_all(m_path, ignored);
}

bool WriteFile(const std::string& path, const std::string& content)
{
    const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
    if (!parent.empty())
    {
        // Failure shows up when the file is opened.
        boost::system::error_code ignored;
        boost::filesystem::create_directories(parent, ignored);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string PatternBytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (std::size_t i = 0; i < size; ++i)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x & 0xFF);
    }
    return bytes;
}

std::string Md5Hex(const std::string& bytes)
{
    Poco::MD5Engine md5;
    md5.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(md5.digest());
}

} // namespace Velmora::Test
