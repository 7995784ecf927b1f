/*
 * Writes data to a file in a directory of its own and removes both when the object goes. The
 * constructor either finishes the whole job or undoes what it has made and throws, because no
 * destructor runs for an object whose constructor threw.
 */
#include "net/PrivateTemporaryFile.h"

#include "FileUtilities.h"
#include "net/HiddenText.h"

#include <Poco/Path.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Velmora::UpdateManager
{

namespace
{

std::string SystemError(const std::string& what, const std::string& path)
{
    return what + path + ": " + std::strerror(errno);
}

} // namespace

PrivateTemporaryFile::PrivateTemporaryFile(const std::string& baseDirectory, const std::string& contents)
{
    std::string base = baseDirectory.empty() ? Poco::Path::temp() : baseDirectory;
    if (base.empty() || base.back() != '/')
        base += '/';
    // mkdtemp overwrites the six X's in this buffer with the name it chose, so they must stay at
    // the end of the pattern.
    std::string pattern = base + VELMORA_HIDDEN_TEXT("velmora-XXXXXX");
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(SystemError(VELMORA_HIDDEN_TEXT("cannot make a private directory in "), base));
    m_directory = pattern;
    const std::string path = m_directory + VELMORA_HIDDEN_TEXT("/authorities.pem");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        // The message is built before the clean-up, whose calls could change errno.
        const std::string error = SystemError(VELMORA_HIDDEN_TEXT("cannot create "), path);
        ::rmdir(m_directory.c_str());
        throw std::runtime_error(error);
    }
    m_path = path;
    if (!WriteAll(fd, contents.data(), contents.size()))
    {
        const std::string error = SystemError(VELMORA_HIDDEN_TEXT("cannot write "), path);
        ::close(fd);
        ::unlink(m_path.c_str());
        ::rmdir(m_directory.c_str());
        throw std::runtime_error(error);
    }
    // A delayed write error may show only at close, so a failed close counts as a failed write.
    if (::close(fd) != 0)
    {
        const std::string error = SystemError(VELMORA_HIDDEN_TEXT("cannot write "), path);
        ::unlink(m_path.c_str());
        ::rmdir(m_directory.c_str());
        throw std::runtime_error(error);
    }
}

PrivateTemporaryFile::~PrivateTemporaryFile()
{
    ::unlink(m_path.c_str());
    ::rmdir(m_directory.c_str());
}

} // namespace Velmora::UpdateManager
