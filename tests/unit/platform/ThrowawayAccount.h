#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace Velmora::Testing
{

// An ordinary account made for one test with useradd, which gives it a range of subordinate uids
// in /etc/subuid (with uidmap installed, as install-deps does), and deleted with userdel, range
// and all, when the object goes. Its subordinate uids are what the account's user can switch to
// in a user namespace of its own (unshare --map-auto); a test that acts as one needs root only to
// take that uid directly.
class ThrowawayAccount
{
public:
    ThrowawayAccount() : m_name("velmora-t" + std::to_string(::getpid()))
    {
        if (::geteuid() != 0)
        {
            m_reason = "making an account needs root";
            return;
        }
        if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/userdel", X_OK) != 0)
        {
            m_reason = "useradd is not installed";
            return;
        }
        // A leftover of a killed run of the same pid goes first.
        Run("/usr/sbin/userdel " + m_name + " >/dev/null 2>&1");
        if (Run("/usr/sbin/useradd -M -s /usr/sbin/nologin " + m_name) != 0)
        {
            m_reason = "useradd " + m_name + " failed";
            return;
        }
        m_made = true;
        const passwd* entry = ::getpwnam(m_name.c_str());
        if (entry == nullptr)
        {
            m_reason = "useradd made no entry for " + m_name;
            return;
        }
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
        std::ifstream ranges("/etc/subuid");
        for (std::string line; std::getline(ranges, line);)
        {
            const std::string prefix = m_name + ":";
            if (line.rfind(prefix, 0) != 0)
                continue;
            const std::size_t colon = line.find(':', prefix.size());
            if (colon == std::string::npos)
                continue;
            m_first = static_cast<uid_t>(std::stoul(line.substr(prefix.size(), colon - prefix.size())));
            m_count = static_cast<uid_t>(std::stoul(line.substr(colon + 1)));
        }
        if (m_count < 1000)
            m_reason = "useradd gave " + m_name + " no subordinate uids (is uidmap installed?)";
    }
    ~ThrowawayAccount()
    {
        if (m_made)
            Run("/usr/sbin/userdel " + m_name + " >/dev/null 2>&1");
    }
    ThrowawayAccount(const ThrowawayAccount&) = delete;
    ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

    // Empty when the account and its range are there; otherwise why not (a reason to skip).
    const std::string& Unavailable() const { return m_reason; }
    const std::string& Name() const { return m_name; }
    uid_t Uid() const { return m_uid; }
    gid_t Gid() const { return m_gid; }
    // The n-th of its subordinate uids (n from 0).
    uid_t Subordinate(uid_t n) const { return m_first + n; }

private:
    static int Run(const std::string& command) { return std::system(command.c_str()); }

    std::string m_name;
    std::string m_reason;
    bool m_made = false;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
    uid_t m_first = 0;
    uid_t m_count = 0;
};

} // namespace Velmora::Testing
