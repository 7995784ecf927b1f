#pragma once

// Shared by the fuzz targets and the replay driver.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

// A broken property must stop the run: libFuzzer keeps the input that did it, and the replay
// driver fails its test.
#define FUZZ_CHECK(condition, what)                                                                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(condition))                                                                                              \
        {                                                                                                              \
            std::fprintf(stderr, "property broken: %s (%s) at %s:%d\n", what, #condition, __FILE__, __LINE__);         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

namespace VelmoraFuzz
{

// A folder of this process alone, removed at exit; targets that write files work only in it.
class PrivateDirectory
{
public:
    PrivateDirectory()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
        {
            std::perror("mkdtemp");
            std::abort();
        }
        m_path = boost::filesystem::canonical(pattern).string();
    }
    ~PrivateDirectory()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_path, ignored);
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

inline void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "the harness can write its own files");
    if (size > 0)
        FUZZ_CHECK(std::fwrite(data, 1, size, file) == size, "the harness can write its own files");
    std::fclose(file);
}

} // namespace VelmoraFuzz
