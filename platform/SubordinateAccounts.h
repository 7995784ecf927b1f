#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Platform
{

// Where the system lists the uid ranges each account may use in user namespaces.
constexpr const char* kSubordinateUidFile = "/etc/subuid";

// An account with its subordinate uids counts as one: any uid of an account's range (given by
// /etc/subuid, as useradd hands them out with uidmap installed) is that account's for every
// per-user limit, so that a user cannot multiply its share by switching uids in a namespace of
// its own. Root's own file decides; nothing a caller sends does. Thread-safe.
class SubordinateAccounts
{
public:
    using NameLookup = std::function<bool(const std::string& name, uid_t& uid)>;

    // The system's file, accounts named in it looked up through the system's user database.
    SubordinateAccounts();
    SubordinateAccounts(std::string path, NameLookup lookup);

    // The account uid belongs to: the owner of the first range holding it, else uid itself.
    // Root is always root, and root's own ranges (its containers' users) are not root: their
    // uids count each for itself, never for the slots kept for root.
    uid_t AccountOf(uid_t uid);

    struct Range
    {
        uid_t owner;
        uid_t first;
        uid_t count;
    };
    // The ranges of text in the file's form ("NAME:FIRST:COUNT" or "UID:FIRST:COUNT" lines);
    // malformed lines and names lookup does not know are skipped.
    static std::vector<Range> Parse(const std::string& text, const NameLookup& lookup);

    // The one instance for the process, reading the system's file.
    static SubordinateAccounts& System();

private:
    void Refresh();

    const std::string m_path;
    const NameLookup m_lookup;
    std::mutex m_mutex;
    std::vector<Range> m_ranges;
    // The file's identity when read, so it is parsed again only when it changed.
    bool m_read = false;
    struct stat m_seen
    {
    };
};

} // namespace Velmora::Platform
