/*
 * Gives a file's bytes as read-only memory. Open drops the mapping held before, checks the file
 * through its descriptor and maps it; the object owns that mapping until the next Open or its
 * destruction.
 */
#include "MappedFile.h"

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Signing
{

namespace
{

// OpenSSL is handed this for an empty file rather than a null pointer.
const unsigned char EmptyMessage[1] = {0};

} // namespace

MappedFile::~MappedFile()
{
    if (m_data != nullptr)
        ::munmap(m_data, m_size);
}

bool MappedFile::Open(const std::string& path, std::string& error)
{
    // Released first, so after a failed Open the object is empty rather than still showing the
    // earlier file.
    if (m_data != nullptr)
        ::munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info
    {
    };
    bool ok = false;
    // Examines the opened descriptor, not the path, so the checks concern the very file that is
    // mapped. An empty file succeeds without mmap, which refuses a length of zero.
    if (::fstat(fd, &info) != 0)
        error = "cannot examine " + path + ": " + std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        error = path + " is not a regular file";
    else if (static_cast<std::uintmax_t>(info.st_size) > std::numeric_limits<std::size_t>::max())
        error = path + " is too large to map";
    else if (info.st_size == 0)
        ok = true;
    else
    {
        void* data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED)
            error = "cannot map " + path + ": " + std::strerror(errno);
        else
        {
            m_data = data;
            m_size = static_cast<std::size_t>(info.st_size);
            ok = true;
        }
    }
    ::close(fd);
    // The mapping stays valid after its descriptor is closed.
    return ok;
}

const void* MappedFile::Data() const
{
    return m_data != nullptr ? m_data : EmptyMessage;
}

} // namespace Velmora::Signing
