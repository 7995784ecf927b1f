#include "FileUtilities.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DigestStream.h>
#include <Poco/StreamCopier.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace Velmora
{

namespace
{

// Repeats one read or write call until all size bytes are through, going on after
// interruptions. Allocates nothing: safe between fork and exec.
template <typename Call, typename Byte>
bool TransferAll(Call call, Byte* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t done = call(data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

bool WriteAll(int fd, const char* data, std::size_t size)
{
    return TransferAll([fd](const char* from, std::size_t count) { return ::write(fd, from, count); }, data, size);
}

bool WriteAllAt(int fd, off_t offset, const char* data, std::size_t size)
{
    return TransferAll(
        [fd, &offset](const char* from, std::size_t count) {
            const ssize_t done = ::pwrite(fd, from, count, offset);
            if (done > 0)
                offset += done;
            return done;
        },
        data, size);
}

bool ReadAllAt(int fd, off_t offset, char* data, std::size_t size)
{
    return TransferAll(
        [fd, &offset](char* into, std::size_t count) {
            const ssize_t done = ::pread(fd, into, count, offset);
            if (done > 0)
                offset += done;
            return done;
        },
        data, size);
}

std::string HexDigestOfFile(const std::string& path, const std::string& algorithm)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    Poco::Crypto::DigestEngine engine(algorithm);
    Poco::DigestOutputStream digest(engine);
    Poco::StreamCopier::copyStream64(in, digest);
    digest.close();
    if (in.bad())
        return std::string();
    return Poco::DigestEngine::digestToHex(engine.digest());
}

Result ReplaceFile(const std::string& path, std::istream& content, mode_t mode, Durability durability)
{
    std::string error;
    // Beside the target, so the rename stays on one file system; the process id keeps two
    // writers apart and O_EXCL refuses whatever already stands there.
    const std::string temporary = path + ".new" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        return Result::Failure("cannot create " + temporary + ": " + std::strerror(errno));
    }
    std::vector<char> block(64 * 1024);
    bool ok = true;
    while (ok && content)
    {
        content.read(block.data(), static_cast<std::streamsize>(block.size()));
        ok = WriteAll(fd, block.data(), static_cast<std::size_t>(content.gcount()));
    }
    const int writeError = errno;
    if (!ok || content.bad())
        error = "cannot write " + temporary +
                (ok ? std::string(": the content could not be read") : ": " + std::string(std::strerror(writeError)));
    // fchmod: the mode must not depend on the caller's umask.
    else if (::fchmod(fd, mode) != 0 || (durability == Durability::Synced && ::fsync(fd) != 0))
        error = "cannot write " + temporary + ": " + std::strerror(errno);
    if (::close(fd) != 0 && error.empty())
        error = "cannot write " + temporary + ": " + std::strerror(errno);
    if (error.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    if (error.empty())
        return Result::Success();
    ::unlink(temporary.c_str());
    return Result::Failure(error);
}

Result ReplaceFile(const std::string& path, const std::string& content, mode_t mode, Durability durability)
{
    std::istringstream in(content);
    return ReplaceFile(path, in, mode, durability);
}

void UnlinkDetached(const std::string& path)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Only system calls from here: the caller has threads. The grandchild belongs to nobody
        // once this child has gone, and holds none of the caller's files (a lock among them
        // would stay taken while it works).
        ::syscall(SYS_close_range, 0U, ~0U, 0U);
        if (::fork() == 0)
            ::unlink(path.c_str());
        ::_exit(0);
    }
    if (child < 0)
    {
        ::unlink(path.c_str());
        return;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR)
    {
    }
}

} // namespace Velmora
