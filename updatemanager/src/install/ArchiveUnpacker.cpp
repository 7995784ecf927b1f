#include "install/ArchiveUnpacker.h"

#include "FileUtilities.h"
#include "install/InstallFailure.h"
#include "install/ZipReader.h"

#include <Poco/NumberParser.h>
#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* kInstall = "install";
// Links resolved within one link's target before it is taken for a loop, as the kernel counts.
constexpr int kMaxLinkHops = 40;
// Journal records: an entry added where nothing was, or one put aside to make room.
constexpr char kAdded = 'A';
constexpr char kReplaced = 'R';

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return a > most - b ? most : a + b;
}

// Orders relative paths so that a folder's whole subtree follows it directly: '/' sorts
// before every other byte ("a", "a/b", "a-b" rather than "a", "a-b", "a/b").
struct SubtreeOrder
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        // Paths of one archive share long prefixes: find where they part, then rank that byte.
        const std::size_t common = std::min(a.size(), b.size());
        const std::size_t at =
            static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + common, b.begin()).first - a.begin());
        if (at == common)
            return a.size() < b.size();
        const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
        return rank(a[at]) < rank(b[at]);
    }
};

bool IsBelow(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path[folder.size()] == '/' && path.compare(0, folder.size(), folder) == 0;
}

std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size())
    {
        const std::size_t end = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// An entry's name as a path below the destination ("a/./b/" is "a/b"); false for names that
// would leave it: absolute, a drive, a ".." component.
bool NormalizeEntryName(const std::string& name, std::string& path)
{
    path.clear();
    if (name.empty() || name.front() == '/' || (name.size() >= 2 && name[1] == ':'))
        return false;
    path.reserve(name.size());
    for (std::size_t start = 0; start <= name.size();)
    {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::size_t length = end - start;
        const bool dot = length == 1 && name[start] == '.';
        if (length == 2 && name[start] == '.' && name[start + 1] == '.')
            return false;
        if (length > 0 && !dot)
        {
            if (!path.empty())
                path += '/';
            path.append(name, start, length);
        }
        start = end + 1;
    }
    return true;
}

// What stands at a path of the destination before the unpack.
enum class Existing
{
    Nothing,
    Folder,
    Link,
    Other,
};

struct PlannedEntry
{
    ZipReader::Kind kind = ZipReader::Kind::Folder;
    // Null for a folder the archive implies by its entries' names only.
    const ZipReader::Entry* entry = nullptr;
    std::string linkTarget;
    Existing existing = Existing::Nothing;
    // Which of the unpack's staging folders the entry is unpacked into: the one on the mount of
    // the folder that holds it, so that it takes its place by a rename.
    std::size_t staging = 0;
};

using Plan = std::map<std::string, PlannedEntry, SubtreeOrder>;

Existing Examine(const fs::path& path, boost::system::error_code& error)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return Existing::Nothing;
        error.assign(errno, boost::system::system_category());
        return Existing::Other;
    }
    if (S_ISDIR(info.st_mode))
        return Existing::Folder;
    return S_ISLNK(info.st_mode) ? Existing::Link : Existing::Other;
}

// Which mount path is on: a rename never crosses one, not even between two mounts of one file
// system (a bind mount). Without the kernel's mount ids, the file system stands for it.
bool MountOf(const fs::path& path, std::uint64_t& mount)
{
    struct statx info
    {
    };
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0)
        return false;
    mount = (info.stx_mask & STATX_MNT_ID) != 0
                ? info.stx_mnt_id
                : (std::uint64_t{1} << 63) | makedev(info.stx_dev_major, info.stx_dev_minor);
    return true;
}

// Every entry with its place below the destination, and the folders their names imply.
Result PlanEntries(const ZipReader& reader, const fs::path& root, Plan& plan)
{
    for (const ZipReader::Entry& entry : reader.Entries())
    {
        std::string path;
        if (!NormalizeEntryName(entry.name, path))
            return InstallFailure("Archive entry ", fs::path(entry.name), " would land outside ", root);
        if (path.empty())
        {
            // "./" is the destination itself.
            if (entry.kind == ZipReader::Kind::Folder)
                continue;
            return InstallFailure("Archive entry ", fs::path(entry.name), " would replace ", root, " itself");
        }
        // Such an entry would be taken for a killed run's folder later and removed.
        if (path.compare(0, std::strlen(kStagingPrefix), kStagingPrefix) == 0)
            return InstallFailure("Archive entry ", fs::path(entry.name), " uses a name kept for unpacking");
        if (entry.kind == ZipReader::Kind::Link && entry.size == 0)
            return InstallFailure("Archive entry ", fs::path(entry.name), " is a link without a target");
        if (entry.kind == ZipReader::Kind::Folder && entry.size != 0)
            return InstallFailure("Archive entry ", fs::path(entry.name), " is a folder that holds bytes");
        auto [placed, added] = plan.emplace(path, PlannedEntry{entry.kind, &entry, {}, Existing::Nothing});
        if (!added)
        {
            // The same folder twice says nothing new; anything else would leave it to chance
            // which of the two is installed.
            if (entry.kind == ZipReader::Kind::Folder && placed->second.kind == ZipReader::Kind::Folder)
                continue;
            return InstallFailure("Archive entry ", fs::path(path), " appears twice in the archive");
        }
    }
    if (plan.empty())
        return InstallFailure("The archive holds no entries");

    std::vector<std::string> implied;
    for (const auto& [path, planned] : plan)
    {
        for (std::string folder = ParentOf(path); !folder.empty(); folder = ParentOf(folder))
        {
            const auto found = plan.find(folder);
            if (found == plan.end())
            {
                implied.push_back(folder);
                continue;
            }
            if (found->second.kind == ZipReader::Kind::Link)
                return InstallFailure("Archive entry ", fs::path(path), " would be written through the link ",
                                      fs::path(folder), " of the archive");
            if (found->second.kind == ZipReader::Kind::File)
                return InstallFailure("Archive entry ", fs::path(folder), " is a file and a folder at once");
            break;
        }
    }
    for (const std::string& folder : implied)
        plan.emplace(folder, PlannedEntry{});
    return Result::Success();
}

// Finds what each planned entry replaces, and the folder whose staging folder it is unpacked into:
// places[0] is the destination itself (""), each further one the first folder met on another
// mount. Only paths below folders that exist are looked at: below anything else the destination
// holds nothing.
Result ExamineDestination(const fs::path& root, Plan& plan, std::vector<std::string>& places)
{
    boost::system::error_code error;
    const Existing rootKind = Examine(root, error);
    if (error)
        return InstallFailure("Cannot examine ", root, ": ", error.message());
    places.assign(1, std::string());
    std::vector<std::uint64_t> mounts(1, 0);
    if (rootKind == Existing::Folder && !MountOf(root, mounts[0]))
        return InstallFailure("Cannot examine ", root, ": ", std::strerror(errno));
    // The folders that hold the current entry, outermost first: in the plan's order a folder's
    // entries follow it directly, so each entry finds its parent without a lookup.
    struct Holder
    {
        const std::string* path;
        Existing existing;
        // Where the folder's own entries are unpacked.
        std::size_t staging;
    };
    std::vector<Holder> holders;
    for (auto& [path, planned] : plan)
    {
        while (!holders.empty() && !IsBelow(path, *holders.back().path))
            holders.pop_back();
        const Existing parentKind = holders.empty() ? rootKind : holders.back().existing;
        planned.staging = holders.empty() ? 0 : holders.back().staging;
        if (planned.kind == ZipReader::Kind::Folder)
            holders.push_back(Holder{&path, Existing::Nothing, planned.staging});
        if (parentKind != Existing::Folder)
            continue;
        planned.existing = Examine(root / path, error);
        if (error)
            return InstallFailure("Cannot examine ", root / path, ": ", error.message());
        if (planned.kind != ZipReader::Kind::Folder)
            continue;
        holders.back().existing = planned.existing;
        if (planned.existing == Existing::Link)
            return InstallFailure("Archive entry ", fs::path(path), " would be written through the link ", root / path);
        if (planned.existing != Existing::Folder)
            continue;
        std::uint64_t mount = 0;
        if (!MountOf(root / path, mount))
            return InstallFailure("Cannot examine ", root / path, ": ", std::strerror(errno));
        const auto known = std::find(mounts.begin(), mounts.end(), mount);
        holders.back().staging = static_cast<std::size_t>(known - mounts.begin());
        if (known == mounts.end())
        {
            mounts.push_back(mount);
            places.push_back(path);
        }
    }
    return Result::Success();
}

Result ReadLinkTargets(const ZipReader& reader, Plan& plan)
{
    for (auto& [path, planned] : plan)
    {
        if (planned.kind != ZipReader::Kind::Link)
            continue;
        if (planned.entry->size > kMaxLinkTarget)
            return InstallFailure("Archive entry ", fs::path(path), " is a link with a target of ", planned.entry->size,
                                  " bytes");
        std::string& target = planned.linkTarget;
        const Result read = reader.Extract(*planned.entry, [&target](const char* data, std::size_t size) {
            target.append(data, size);
            return Result::Success();
        });
        if (!read)
            return read;
        if (target.find('\0') != std::string::npos)
            return InstallFailure("Archive entry ", fs::path(path), " is a link whose target holds a NUL byte");
    }
    return Result::Success();
}

enum class LinkEnd
{
    Inside,
    Outside,
    Loop,
};

// Where the link at path leads once every entry is in place, following the archive's links and
// those of the destination it keeps. A link that leads nowhere yet is fine as long as that place
// is inside.
LinkEnd ResolveLink(const std::string& path, const Plan& plan, const fs::path& root)
{
    std::vector<std::string> resolved = Components(ParentOf(path));
    if (resolved.size() == 1 && resolved.front().empty())
        resolved.clear();
    std::deque<std::string> pending;
    const auto follow = [&pending](const std::string& target) {
        if (target.empty() || target.front() == '/')
            return false;
        const std::vector<std::string> parts = Components(target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
        return true;
    };
    if (!follow(plan.at(path).linkTarget))
        return LinkEnd::Outside;
    int hops = 0;
    while (!pending.empty())
    {
        const std::string part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            if (resolved.empty())
                return LinkEnd::Outside;
            resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
        std::string here;
        for (const std::string& piece : resolved)
            here += here.empty() ? piece : "/" + piece;
        std::string target;
        const auto planned = plan.find(here);
        if (planned != plan.end())
        {
            if (planned->second.kind != ZipReader::Kind::Link)
                continue;
            target = planned->second.linkTarget;
        }
        else
        {
            boost::system::error_code error;
            const fs::path kept = root / here;
            if (!fs::is_symlink(fs::symlink_status(kept, error)))
                continue;
            target = fs::read_symlink(kept, error).string();
            if (error)
                return LinkEnd::Outside;
        }
        if (++hops > kMaxLinkHops)
            return LinkEnd::Loop;
        resolved.pop_back();
        if (!follow(target))
            return LinkEnd::Outside;
    }
    return LinkEnd::Inside;
}

Result CheckLinks(const Plan& plan, const fs::path& root)
{
    for (const auto& [path, planned] : plan)
    {
        if (planned.kind != ZipReader::Kind::Link)
            continue;
        const LinkEnd end = ResolveLink(path, plan, root);
        if (end == LinkEnd::Loop)
            return InstallFailure("Archive entry ", fs::path(path), " is a link to ", fs::path(planned.linkTarget),
                                  ", which goes round in a loop");
        if (end == LinkEnd::Outside)
            return InstallFailure("Archive entry ", fs::path(path), " is a link to ", fs::path(planned.linkTarget),
                                  ", which leads outside ", root);
    }
    return Result::Success();
}

// Removes a tree even where its own folders' modes forbid it (an archive may make a folder
// read-only); these are folders of this unpack or of what it replaced, the user's own.
bool RemoveTree(const fs::path& path)
{
    boost::system::error_code error;
    fs::remove_all(path, error);
    if (!error)
        return true;
    std::vector<fs::path> folders{path};
    while (!folders.empty())
    {
        const fs::path folder = folders.back();
        folders.pop_back();
        struct stat info
        {
        };
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        ::chmod(folder.c_str(), info.st_mode | S_IRWXU);
        boost::system::error_code listError;
        for (fs::directory_iterator entry(folder, listError), end; !listError && entry != end;
             entry.increment(listError))
            folders.push_back(entry->path());
    }
    error.clear();
    fs::remove_all(path, error);
    return !error;
}

// The moves that put the unpacked entries in place, written down before each is made so that
// they can be undone in this run or, after a kill, in the next one. Each record is a kind, where
// the entry replaced went aside (its number, after the staging folder's and a colon when that is
// not the first) and the path, separated by NUL bytes.
class MoveJournal
{
public:
    struct Move
    {
        char kind = kAdded;
        std::string aside;
        std::string path;
        std::size_t staging = 0;
    };

    explicit MoveJournal(const fs::path& file) : m_file(file) {}
    ~MoveJournal()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MoveJournal(const MoveJournal&) = delete;
    MoveJournal& operator=(const MoveJournal&) = delete;

    Result Record(const Move& move)
    {
        if (m_fd < 0)
            m_fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        std::string record{move.kind, '\0'};
        if (move.staging != 0)
            record += std::to_string(move.staging) + ':';
        record += move.aside + '\0' + move.path + '\0';
        // One write: a kill leaves the record whole or absent, and the move is only made after it.
        if (m_fd < 0 || !WriteAll(m_fd, record.data(), record.size()))
            return InstallFailure("Cannot write the journal of the unpack ", m_file, ": ", std::strerror(errno));
        return Result::Success();
    }

    // The end of the unpack: from here on nothing is undone.
    bool Commit()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        boost::system::error_code error;
        fs::remove(m_file, error);
        return !error;
    }

    // The records of a journal of an unpack with stagings staging folders; a record cut short by
    // a kill was never acted on. False for a journal this program did not write: its paths would
    // lead anywhere.
    static bool Read(const fs::path& file, std::size_t stagings, bool& found, std::vector<Move>& moves)
    {
        const auto isNumber = [](const std::string& text) {
            return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
        };
        std::ifstream in(file.string(), std::ios::binary);
        found = static_cast<bool>(in);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        moves.clear();
        std::size_t at = 0;
        while (at < text.size())
        {
            std::string fields[3];
            std::size_t field = 0;
            for (; field < 3; ++field)
            {
                const std::size_t end = text.find('\0', at);
                if (end == std::string::npos)
                    break;
                fields[field] = text.substr(at, end - at);
                at = end + 1;
            }
            if (field < 3)
                break;
            Move move{fields[0].size() == 1 ? fields[0][0] : '\0', fields[1], fields[2]};
            if (const std::size_t colon = move.aside.find(':'); colon != std::string::npos)
            {
                const std::string staging = move.aside.substr(0, colon);
                if (!isNumber(staging) || std::stoul(staging) == 0 || std::stoul(staging) >= stagings)
                    return false;
                move.staging = std::stoul(staging);
                move.aside.erase(0, colon + 1);
            }
            std::string normalized;
            if ((move.kind == kAdded ? !move.aside.empty() || move.staging != 0
                                     : move.kind != kReplaced || !isNumber(move.aside)) ||
                !NormalizeEntryName(move.path, normalized) || normalized != move.path || normalized.empty())
                return false;
            moves.push_back(std::move(move));
        }
        return true;
    }

private:
    fs::path m_file;
    int m_fd = -1;
};

// Puts the destination back as it was before the journal's moves, newest first, whether each
// move was made or not; asides are the aside folders of the unpack's staging folders. False
// (logged) when something could not be put back.
bool UndoMoves(const std::vector<MoveJournal::Move>& moves, const std::vector<fs::path>& asides, const fs::path& root)
{
    const auto present = [](const fs::path& path) {
        boost::system::error_code error;
        return Examine(path, error) != Existing::Nothing;
    };
    bool restored = true;
    for (auto move = moves.rbegin(); move != moves.rend(); ++move)
    {
        const fs::path target = root / move->path;
        const fs::path putAside = asides.at(move->staging) / move->aside;
        const bool wasPutAside = move->kind == kReplaced && present(putAside);
        // Nothing stood at an added path before, so whatever is there now is ours.
        bool done = !(move->kind == kAdded || wasPutAside) || !present(target) || RemoveTree(target);
        boost::system::error_code error;
        if (done && wasPutAside)
        {
            fs::rename(putAside, target, error);
            done = !error;
        }
        if (!done)
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Could not put back " << target << (error ? ": " + error.message() : std::string()));
            restored = false;
        }
    }
    return restored;
}

// error is set only when path could not be examined; a missing entry is no error here.
bool IsMissing(const fs::path& path, boost::system::error_code& error)
{
    const bool missing = fs::symlink_status(path, error).type() == fs::file_not_found;
    if (missing)
        error.clear();
    return missing;
}

// The folders made for a destination that did not exist; removed again, while empty, unless
// the unpack went through.
class CreatedFolders
{
public:
    explicit CreatedFolders(const fs::path& folder)
    {
        boost::system::error_code error;
        for (fs::path missing = folder; !missing.empty() && IsMissing(missing, error); missing = missing.parent_path())
            m_created.push_back(missing);
        fs::create_directories(folder, error);
        if (error)
            m_ready = InstallFailure("Cannot create ", folder, ": ", error.message());
    }
    ~CreatedFolders()
    {
        if (m_kept)
            return;
        boost::system::error_code error;
        for (const fs::path& folder : m_created)
            fs::remove(folder, error);
    }
    CreatedFolders(const CreatedFolders&) = delete;
    CreatedFolders& operator=(const CreatedFolders&) = delete;

    const Result& Ready() const { return m_ready; }
    void Keep() { m_kept = true; }

private:
    // Deepest first.
    std::vector<fs::path> m_created;
    Result m_ready;
    bool m_kept = false;
};

// The private folders an archive is unpacked into before its entries take their places: one in
// the destination and one of the same name in the first folder met on each other mount inside
// it, so that every entry takes its place by a rename. fresh/ holds the unpacked entries; aside/
// the destination's entries they replace, numbered, until the unpack is through; the first
// folder's journal the moves made so far and its places file the other folders, each written
// down before it is made so that a killed run's are all found.
class StagingFolder
{
public:
    StagingFolder(const fs::path& root, const std::vector<std::string>& places)
    {
        boost::system::error_code error;
        const std::string pattern = std::string(kStagingPrefix) + std::to_string(::getpid()) + "-%%%%%%%%";
        fs::path first;
        for (int attempt = 0; attempt < 16 && first.empty() && !error; ++attempt)
        {
            const fs::path candidate = root / fs::unique_path(pattern, error);
            if (!error && fs::create_directory(candidate, error))
                first = candidate;
        }
        if (first.empty() || error)
        {
            m_ready = InstallFailure("Cannot make a folder to unpack into in ", root, ": ",
                                     error ? error.message() : std::string("no free name"));
            return;
        }
        m_folders.push_back(first);
        m_ready = Prepare(first);
        for (std::size_t k = 1; k < places.size() && m_ready; ++k)
        {
            const fs::path folder = root / places[k] / first.filename();
            std::string record = places[k] + '\0';
            const int fd = ::open(Places(first).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            const bool written = fd >= 0 && WriteAll(fd, record.data(), record.size());
            if (fd >= 0)
                ::close(fd);
            if (!written)
            {
                m_ready = InstallFailure("Cannot write down the folder to unpack into in ", root / places[k], ": ",
                                         std::strerror(errno));
                break;
            }
            if (!fs::create_directory(folder, error) || error)
            {
                m_ready = InstallFailure("Cannot make a folder to unpack into in ", root / places[k], ": ",
                                         error ? error.message() : std::string("the name is taken"));
                break;
            }
            m_folders.push_back(folder);
            m_ready = Prepare(folder);
        }
    }
    // Removes what was put aside only now that the new entries are in place, or the unpacked
    // entries after a failure: the other folders first, the one that names them last and only
    // once they are gone, so that the next run still finds what is left.
    ~StagingFolder()
    {
        if (m_kept)
            return;
        for (auto folder = m_folders.rbegin(); folder != m_folders.rend(); ++folder)
        {
            if (!RemoveTree(*folder))
            {
                VELMORA_LOG(kInstall, LogLevel::Warning, "Could not remove " << *folder);
                break;
            }
        }
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const Result& Ready() const { return m_ready; }
    // When something put aside could not be put back: it must outlive this object.
    void Keep() { m_kept = true; }
    fs::path Fresh(std::size_t staging) const { return Fresh(m_folders.at(staging)); }
    fs::path Journal() const { return Journal(m_folders.front()); }
    std::vector<fs::path> Asides() const
    {
        std::vector<fs::path> asides;
        for (const fs::path& folder : m_folders)
            asides.push_back(Aside(folder));
        return asides;
    }

    static fs::path Fresh(const fs::path& folder) { return folder / "fresh"; }
    static fs::path Aside(const fs::path& folder) { return folder / "aside"; }
    static fs::path Journal(const fs::path& folder) { return folder / "journal"; }
    static fs::path Places(const fs::path& folder) { return folder / "places"; }

    // The folders of a killed run whose first folder is first, in order. False when the places
    // file is not one this program wrote, or one of them is not what it made.
    static bool ReadFolders(const fs::path& root, const fs::path& first, std::vector<fs::path>& folders)
    {
        folders.assign(1, first);
        std::ifstream in(Places(first).string(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = 0;
        for (std::size_t end = text.find('\0'); end != std::string::npos; at = end + 1, end = text.find('\0', at))
        {
            const std::string place = text.substr(at, end - at);
            std::string normalized;
            if (!NormalizeEntryName(place, normalized) || normalized != place || place.empty())
                return false;
            // Each step a folder, none a link: the path leads where it did.
            fs::path folder = root;
            for (const std::string& part : Components(place))
            {
                folder /= part;
                struct stat info
                {
                };
                // Gone since: nothing of the run is there any more.
                if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT)
                    break;
                if (!S_ISDIR(info.st_mode))
                    return false;
            }
            folders.push_back(folder / first.filename());
        }
        return true;
    }

private:
    static Result Prepare(const fs::path& folder)
    {
        boost::system::error_code error;
        fs::permissions(folder, fs::owner_all, error);
        if (!error)
            fs::create_directory(Fresh(folder), error);
        if (!error)
            fs::create_directory(Aside(folder), error);
        if (error)
            return InstallFailure("Cannot make a folder to unpack into in ", folder.parent_path(), ": ",
                                  error.message());
        return Result::Success();
    }

    std::vector<fs::path> m_folders;
    Result m_ready;
    bool m_kept = false;
};

// Staging folders of runs that were killed: a journal there means moves that were not
// committed, which are undone; then the folders go. A folder whose process still runs is left
// alone, and so is one whose moves could not all be undone.
void RecoverStaleStaging(const fs::path& root)
{
    const std::size_t prefixLength = std::strlen(kStagingPrefix);
    std::vector<fs::path> stale;
    boost::system::error_code error;
    for (fs::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error))
    {
        const std::string name = entry->path().filename().string();
        if (name.compare(0, prefixLength, kStagingPrefix) != 0)
            continue;
        const std::size_t dash = name.find('-', prefixLength);
        int pid = 0;
        if (dash == std::string::npos ||
            !Poco::NumberParser::tryParse(name.substr(prefixLength, dash - prefixLength), pid) || pid <= 0 ||
            pid == ::getpid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
            continue;
        // Only this user's own: another's would have us move things at its word.
        struct stat info
        {
        };
        if (::lstat(entry->path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
            stale.push_back(entry->path());
    }
    for (const fs::path& first : stale)
    {
        bool found = false;
        std::vector<fs::path> folders;
        std::vector<MoveJournal::Move> moves;
        if (!StagingFolder::ReadFolders(root, first, folders) ||
            !MoveJournal::Read(StagingFolder::Journal(first), folders.size(), found, moves))
        {
            VELMORA_LOG(kInstall, LogLevel::Error, "Left " << first << " in place: its journal is not one of ours");
            continue;
        }
        std::vector<fs::path> asides;
        for (const fs::path& folder : folders)
            asides.push_back(StagingFolder::Aside(folder));
        if (found && !UndoMoves(moves, asides, root))
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Left " << first << " of an interrupted run in place: it holds entries that were replaced");
            continue;
        }
        if (found)
            VELMORA_LOG(kInstall, LogLevel::Notice,
                        "Put back " << moves.size() << " entries of " << root << " after an interrupted unpack");
        // The first folder last, and only once the others are gone: it names them.
        bool removed = true;
        for (auto folder = folders.rbegin(); folder != folders.rend() && removed; ++folder)
        {
            struct stat info
            {
            };
            if (::lstat(folder->c_str(), &info) != 0 && errno == ENOENT)
                continue;
            removed = S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && RemoveTree(*folder);
        }
        VELMORA_LOG(kInstall, removed ? LogLevel::Info : LogLevel::Warning,
                    "Removed the unpack folder " << first << " of an interrupted run"
                                                 << (removed ? "" : ": not all of it could be removed"));
    }
}

// Stored entries above this size are extracted in pieces of it, by several threads at once: one
// large entry would otherwise keep all but one core idle.
constexpr std::uint64_t kPieceSize = 32ull * 1024 * 1024;

// Makes a folder or link below fresh. A folder's own mode is set once its entries are in: it may
// forbid writing them.
Result MakeFolderOrLink(const fs::path& fresh, const std::string& path, const PlannedEntry& planned)
{
    const fs::path target = fresh / path;
    if (planned.kind == ZipReader::Kind::Link)
    {
        if (::symlink(planned.linkTarget.c_str(), target.c_str()) != 0)
            return InstallFailure("Cannot create the link ", target, ": ", std::strerror(errno));
        return Result::Success();
    }
    const bool hasMode = planned.entry && planned.entry->hasMode;
    if (::mkdir(target.c_str(), hasMode ? 0700 : 0755) != 0)
        return InstallFailure("Cannot create ", target, ": ", std::strerror(errno));
    return Result::Success();
}

// Creates a file below fresh, exclusively and never through a link. Without a recorded mode the
// umask decides, as for any file the user makes.
Result CreateEntryFile(const fs::path& fresh, const std::string& path, const PlannedEntry& planned, int& fd)
{
    const fs::path target = fresh / path;
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                planned.entry->hasMode ? 0600 : 0644);
    if (fd < 0)
        return InstallFailure("Cannot create ", target, ": ", std::strerror(errno));
    return Result::Success();
}

// Gives a written file its mode and closes it; closing happens whatever came before.
Result FinishEntryFile(const fs::path& fresh, const std::string& path, const PlannedEntry& planned, int fd,
                       Result written)
{
    if (written && planned.entry->hasMode && ::fchmod(fd, planned.entry->mode) != 0)
        written = InstallFailure("Cannot set the mode of ", fresh / path, ": ", std::strerror(errno));
    if (::close(fd) != 0 && written)
        written = InstallFailure("Could not extract ", fs::path(path), ": ", std::strerror(errno));
    return written;
}

// A file entry extracted in pieces: made before the work starts, each piece written at its
// place, the pieces' checksums joined once all are in.
struct SplitFile
{
    const std::string* path = nullptr;
    const PlannedEntry* planned = nullptr;
    int fd = -1;
    std::vector<std::uint32_t> crcs;
};

// A whole file entry, or one piece of a split one.
struct ExtractJob
{
    const std::string* path = nullptr;
    const PlannedEntry* planned = nullptr;
    SplitFile* split = nullptr;
    std::size_t piece = 0;
    // Bytes this job writes: the work is taken largest first, so that no large entry is left
    // for one core at the end while the others wait.
    std::uint64_t length = 0;
};

// The file entries extracted by as many threads as the machine has cores, each taking the next
// job. The first failure stops every thread at its next write and is the outcome.
class ParallelExtraction
{
public:
    ParallelExtraction(const ZipReader& reader, const StagingFolder& staging, const std::vector<ExtractJob>& jobs)
        : m_reader(reader), m_staging(staging), m_jobs(jobs)
    {
    }

    Result Run()
    {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t helpers = std::min(cores, m_jobs.size()) - std::min<std::size_t>(1, m_jobs.size());
        std::vector<std::thread> threads;
        threads.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i)
        {
            try
            {
                threads.emplace_back([this] { Work(); });
            }
            catch (const std::system_error& error)
            {
                // Fewer threads only take longer.
                VELMORA_LOG(kInstall, LogLevel::Warning, "Unpacking with " << i + 1 << " threads: " << error.what());
                break;
            }
        }
        Work();
        for (std::thread& thread : threads)
            thread.join();
        return m_outcome;
    }

private:
    void Work()
    {
        try
        {
            ZipReader::Scratch scratch;
            for (std::size_t at = m_next++; at < m_jobs.size() && !m_stop; at = m_next++)
                if (Result done = RunJob(m_jobs[at], scratch); !done)
                    Fail(done);
        }
        catch (const std::exception& error)
        {
            Fail(InstallFailure("Cannot unpack: ", error.what()));
        }
    }

    Result RunJob(const ExtractJob& job, ZipReader::Scratch& scratch)
    {
        const ZipReader::Entry& entry = *job.planned->entry;
        const std::string& path = *job.path;
        int fd = job.split ? job.split->fd : -1;
        std::uint64_t at = job.piece * kPieceSize;
        const auto sink = [&](const char* data, std::size_t size) {
            if (m_stop)
                return Result::Failure("stopped");
            if (job.split ? WriteAllAt(fd, static_cast<off_t>(at), data, size) : WriteAll(fd, data, size))
            {
                at += size;
                return Result::Success();
            }
            return InstallFailure("Could not extract ", fs::path(path), ": ", std::strerror(errno));
        };
        if (job.split)
            return m_reader.ExtractStoredPiece(entry, at, job.length, sink, scratch, job.split->crcs[job.piece]);
        const fs::path fresh = m_staging.Fresh(job.planned->staging);
        if (Result created = CreateEntryFile(fresh, path, *job.planned, fd); !created)
            return created;
        return FinishEntryFile(fresh, path, *job.planned, fd, m_reader.Extract(entry, sink, scratch));
    }

    void Fail(const Result& failure)
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        if (m_outcome)
            m_outcome = failure;
        m_stop = true;
    }

    const ZipReader& m_reader;
    const StagingFolder& m_staging;
    const std::vector<ExtractJob>& m_jobs;
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_failureLock;
    Result m_outcome;
};

// Writes every entry below fresh: folders and links first, in the plan's order (parents before
// their entries), then the files in parallel.
Result ExtractInto(const ZipReader& reader, const Plan& plan, const StagingFolder& staging,
                   const std::string& archivePath)
{
    std::vector<ExtractJob> jobs;
    std::deque<SplitFile> splits;
    Result outcome = Result::Success();
    for (const auto& [path, planned] : plan)
    {
        const fs::path fresh = staging.Fresh(planned.staging);
        // An entry unpacked into another staging folder than its parent's (which stands on
        // another mount): the folders that hold it there only hold, they never move.
        const std::string parent = ParentOf(path);
        if (!parent.empty() && plan.at(parent).staging != planned.staging && !fs::is_directory(fresh / parent))
        {
            boost::system::error_code error;
            fs::create_directories(fresh / parent, error);
            if (error)
            {
                outcome = InstallFailure("Cannot create ", fresh / parent, ": ", error.message());
                break;
            }
        }
        if (planned.kind != ZipReader::Kind::File)
        {
            outcome = MakeFolderOrLink(fresh, path, planned);
            if (!outcome)
                break;
            continue;
        }
        const ZipReader::Entry& entry = *planned.entry;
        if (entry.method != 0 || entry.size <= kPieceSize)
        {
            jobs.push_back(ExtractJob{&path, &planned, nullptr, 0, entry.size});
            continue;
        }
        SplitFile& split = splits.emplace_back();
        split.path = &path;
        split.planned = &planned;
        outcome = CreateEntryFile(fresh, path, planned, split.fd);
        if (!outcome)
            break;
        const std::size_t pieces = static_cast<std::size_t>((entry.size + kPieceSize - 1) / kPieceSize);
        split.crcs.resize(pieces);
        for (std::size_t piece = 0; piece < pieces; ++piece)
            jobs.push_back(
                ExtractJob{&path, &planned, &split, piece, std::min(kPieceSize, entry.size - piece * kPieceSize)});
    }
    if (outcome)
    {
        std::stable_sort(jobs.begin(), jobs.end(),
                         [](const ExtractJob& a, const ExtractJob& b) { return a.length > b.length; });
        outcome = ParallelExtraction(reader, staging, jobs).Run();
    }
    for (SplitFile& split : splits)
    {
        if (split.fd < 0)
            continue;
        Result joined = outcome ? ZipReader::PiecesMatch(*split.planned->entry, split.crcs, kPieceSize) : outcome;
        joined = FinishEntryFile(staging.Fresh(split.planned->staging), *split.path, *split.planned, split.fd, joined);
        if (outcome && !joined)
            outcome = joined;
    }
    if (!outcome)
        VELMORA_LOG(kInstall, LogLevel::Error, "Nothing of " << fs::path(archivePath) << " is installed");
    return outcome;
}

// Moves each unpacked entry into root: a folder that root lacks moves whole, one it has is
// merged, anything else replaces what stands there, which goes aside first. Then the new
// folders get their modes. On a failure the moves are undone.
Result MoveIntoPlace(StagingFolder& staging, const Plan& plan, const fs::path& root)
{
    MoveJournal journal(staging.Journal());
    const std::vector<fs::path> asides = staging.Asides();
    std::vector<MoveJournal::Move> moves;
    Result outcome = Result::Success();
    std::size_t asideCount = 0;
    for (auto item = plan.begin(); item != plan.end() && outcome;)
    {
        const std::string& path = item->first;
        const PlannedEntry& planned = item->second;
        if (planned.kind == ZipReader::Kind::Folder && planned.existing == Existing::Folder)
        {
            ++item;
            continue;
        }
        MoveJournal::Move move{kAdded, std::string(), path, 0};
        if (planned.existing != Existing::Nothing)
            move = MoveJournal::Move{kReplaced, std::to_string(asideCount++), path, planned.staging};
        outcome = journal.Record(move);
        if (!outcome)
            break;
        moves.push_back(move);
        const fs::path target = root / path;
        boost::system::error_code error;
        if (move.kind == kReplaced)
        {
            fs::rename(target, asides[move.staging] / move.aside, error);
            if (error)
            {
                outcome = InstallFailure("Cannot move ", target, " aside: ", error.message());
                break;
            }
        }
        fs::rename(staging.Fresh(planned.staging) / path, target, error);
        if (error)
        {
            outcome =
                InstallFailure("Cannot move the unpacked ", fs::path(path), " to ", target, ": ", error.message());
            break;
        }
        // Its subtree moved with it.
        for (++item; item != plan.end() && IsBelow(item->first, path); ++item)
        {
        }
    }
    // Deepest first, so that a folder made read-only does not keep its subfolders from theirs.
    for (auto item = plan.rbegin(); item != plan.rend() && outcome; ++item)
    {
        const PlannedEntry& planned = item->second;
        if (planned.kind != ZipReader::Kind::Folder || planned.existing == Existing::Folder || !planned.entry ||
            !planned.entry->hasMode)
            continue;
        if (::chmod((root / item->first).c_str(), planned.entry->mode) != 0)
            outcome = InstallFailure("Cannot set the mode of ", root / item->first, ": ", std::strerror(errno));
    }
    if (outcome && journal.Commit())
        return outcome;
    if (outcome)
        outcome = InstallFailure("Cannot commit the unpack into ", root);
    if (!UndoMoves(moves, asides, root))
        staging.Keep();
    else
        journal.Commit();
    return outcome;
}

} // namespace

bool IsPlausibleCompression(std::uint64_t uncompressed, std::uint64_t archiveSize)
{
    if (uncompressed <= kCompressionRatioFloor)
        return true;
    if (archiveSize > std::numeric_limits<std::uint64_t>::max() / kMaxCompressionRatio)
        return true;
    return uncompressed <= archiveSize * kMaxCompressionRatio;
}

std::uint64_t FreeSpaceMargin(std::uint64_t uncompressed)
{
    return std::max(kFreeSpaceMargin, uncompressed / 20);
}

std::uint64_t FreeSpaceNeeded(std::uint64_t uncompressed, std::uint64_t entries)
{
    const std::uint64_t overhead = entries > std::numeric_limits<std::uint64_t>::max() / kEntryOverhead
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : entries * kEntryOverhead;
    return SaturatingAdd(SaturatingAdd(uncompressed, overhead), FreeSpaceMargin(uncompressed));
}

bool FitsInFreeSpace(std::uint64_t uncompressed, std::uint64_t entries, std::uint64_t available)
{
    return FreeSpaceNeeded(uncompressed, entries) <= available;
}

std::string DescribeSpace(std::uint64_t bytes, bool roundUp)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    int unit = 0;
    unsigned __int128 size = 1024;
    while (unit < 3 && bytes >= size * 1024)
    {
        size *= 1024;
        ++unit;
    }
    const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 10;
    const auto tenths = static_cast<std::uint64_t>(scaled / size + (roundUp && scaled % size != 0 ? 1 : 0));
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

void RecoverInterruptedUnpacks(const std::string& destination)
{
    boost::system::error_code error;
    const fs::path root = fs::weakly_canonical(fs::path(destination), error);
    if (!error)
        RecoverStaleStaging(root);
}

Result UnpackArchive(const std::string& archivePath, const std::string& destination, const FreeSpaceQuery& freeSpace)
{
    try
    {
        ZipReader reader;
        if (Result opened = reader.Open(archivePath); !opened)
            return opened;
        const fs::path root = fs::weakly_canonical(fs::path(destination));
        // First, so that what is planned against is the destination as it was before.
        RecoverStaleStaging(root);
        Plan plan;
        if (Result planned = PlanEntries(reader, root, plan); !planned)
            return planned;
        std::vector<std::string> places;
        if (Result examined = ExamineDestination(root, plan, places); !examined)
            return examined;
        if (Result read = ReadLinkTargets(reader, plan); !read)
            return read;
        if (Result links = CheckLinks(plan, root); !links)
            return links;

        std::uint64_t uncompressed = 0;
        for (const ZipReader::Entry& entry : reader.Entries())
            uncompressed = SaturatingAdd(uncompressed, entry.size);
        if (!IsPlausibleCompression(uncompressed, reader.ArchiveSize()))
            return InstallFailure(fs::path(archivePath), " of ", reader.ArchiveSize(), " bytes would unpack to ",
                                  uncompressed, " bytes: refused as a zip bomb");

        CreatedFolders created(root);
        if (!created.Ready())
            return created.Ready();
        // Each mount takes the entries unpacked onto it, and keeps its own margin free.
        std::vector<std::uint64_t> bytes(places.size(), 0);
        std::vector<std::uint64_t> entries(places.size(), 0);
        for (const auto& [path, planned] : plan)
        {
            ++entries[planned.staging];
            if (planned.entry)
                bytes[planned.staging] = SaturatingAdd(bytes[planned.staging], planned.entry->size);
        }
        for (std::size_t k = 0; k < places.size(); ++k)
        {
            const fs::path folder = places[k].empty() ? root : root / places[k];
            std::uint64_t available = 0;
            if (freeSpace)
            {
                available = freeSpace(folder.string());
            }
            else
            {
                boost::system::error_code error;
                available = fs::space(folder, error).available;
                if (error)
                    return InstallFailure("Cannot tell the free space at ", folder, ": ", error.message());
            }
            if (!FitsInFreeSpace(bytes[k], entries[k], available))
                return InstallFailure("Not enough free space to unpack ", fs::path(archivePath), " into ", folder,
                                      ": it needs ", DescribeSpace(FreeSpaceNeeded(bytes[k], entries[k]), true), " (",
                                      DescribeSpace(bytes[k], true), " in ", entries[k],
                                      entries[k] == 1 ? " entry" : " entries", " and a margin of ",
                                      DescribeSpace(FreeSpaceMargin(bytes[k]), true), " that stays free); ",
                                      DescribeSpace(available, false), " are free");
        }

        StagingFolder staging(root, places);
        if (!staging.Ready())
            return staging.Ready();
        if (Result extracted = ExtractInto(reader, plan, staging, archivePath); !extracted)
            return extracted;
        if (Result placed = MoveIntoPlace(staging, plan, root); !placed)
            return placed;
        created.Keep();
        return Result::Success();
    }
    catch (const std::exception& error)
    {
        return InstallFailure("Cannot unpack ", fs::path(archivePath), ": ", error.what());
    }
}

} // namespace Velmora::UpdateManager
