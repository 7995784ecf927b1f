#include "SubordinateAccounts.h"

#include <Poco/NumberParser.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace Velmora::Platform
{

namespace
{

// Root's file, bounded: more than any machine's list of ranges.
constexpr std::size_t kMaxFileSize = 1 << 20;

bool ParseId(const std::string& text, uid_t& id)
{
    Poco::UInt64 value = 0;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        !Poco::NumberParser::tryParseUnsigned64(text, value) || value > 0xffffffffULL)
        return false;
    id = static_cast<uid_t>(value);
    return true;
}

bool LookUpUser(const std::string& name, uid_t& uid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    uid = found->pw_uid;
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

SubordinateAccounts::SubordinateAccounts() : SubordinateAccounts(kSubordinateUidFile, LookUpUser)
{
}

SubordinateAccounts::SubordinateAccounts(std::string path, NameLookup lookup)
    : m_path(std::move(path)), m_lookup(std::move(lookup))
{
}

SubordinateAccounts& SubordinateAccounts::System()
{
    static SubordinateAccounts accounts;
    return accounts;
}

std::vector<SubordinateAccounts::Range> SubordinateAccounts::Parse(const std::string& text, const NameLookup& lookup)
{
    std::vector<Range> ranges;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos || line.find(':', second + 1) != std::string::npos)
            continue;
        const std::string owner = line.substr(0, first);
        Range range{};
        if (!ParseId(line.substr(first + 1, second - first - 1), range.first) ||
            !ParseId(line.substr(second + 1), range.count) || range.count == 0 || owner.empty())
            continue;
        if (!ParseId(owner, range.owner) && !(lookup && lookup(owner, range.owner)))
            continue;
        ranges.push_back(range);
    }
    return ranges;
}

void SubordinateAccounts::Refresh()
{
    struct stat now
    {
    };
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || ::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode))
    {
        // No file: no account has subordinate uids (a file that cannot be read keeps the last list).
        if (fd < 0 && errno == ENOENT)
        {
            m_ranges.clear();
            m_read = false;
        }
        if (fd >= 0)
            ::close(fd);
        return;
    }
    if (m_read && SameFile(now, m_seen))
    {
        ::close(fd);
        return;
    }
    std::string text(static_cast<std::size_t>(std::min<off_t>(now.st_size, kMaxFileSize)), '\0');
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    m_ranges = Parse(text, m_lookup);
    m_seen = now;
    m_read = true;
}

uid_t SubordinateAccounts::AccountOf(uid_t uid)
{
    if (uid == 0)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    Refresh();
    for (const Range& range : m_ranges)
    {
        if (range.owner != 0 && uid >= range.first && uid - range.first < range.count && range.owner != uid)
            return range.owner;
    }
    return uid;
}

} // namespace Velmora::Platform
