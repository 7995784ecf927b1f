#include "install/ArchiveUnpacker.h"

#include "FileUtilities.h"
#include "install/InstallFailure.h"
#include "install/ZipReader.h"

#include <Poco/NumberParser.h>
#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

// Finds what each planned entry replaces. Only paths below folders that exist are looked at:
// below anything else the destination holds nothing.
Result ExamineDestination(const fs::path& root, Plan& plan)
{
    boost::system::error_code error;
    const Existing rootKind = Examine(root, error);
    if (error)
        return InstallFailure("Cannot examine ", root, ": ", error.message());
    // The folders that hold the current entry, outermost first: in the plan's order a folder's
    // entries follow it directly, so each entry finds its parent without a lookup.
    std::vector<std::pair<const std::string*, Existing>> holders;
    for (auto& [path, planned] : plan)
    {
        while (!holders.empty() && !IsBelow(path, *holders.back().first))
            holders.pop_back();
        const Existing parentKind = holders.empty() ? rootKind : holders.back().second;
        if (planned.kind == ZipReader::Kind::Folder)
            holders.emplace_back(&path, Existing::Nothing);
        if (parentKind != Existing::Folder)
            continue;
        planned.existing = Examine(root / path, error);
        if (error)
            return InstallFailure("Cannot examine ", root / path, ": ", error.message());
        if (planned.kind == ZipReader::Kind::Folder)
            holders.back().second = planned.existing;
        if (planned.kind == ZipReader::Kind::Folder && planned.existing == Existing::Link)
            return InstallFailure("Archive entry ", fs::path(path), " would be written through the link ", root / path);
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
// they can be undone in this run or, after a kill, in the next one. Each record is a kind, the
// number of the entry put aside (replacements only) and the path, separated by NUL bytes.
class MoveJournal
{
public:
    struct Move
    {
        char kind = kAdded;
        std::string aside;
        std::string path;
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

    // The records of a journal; a record cut short by a kill was never acted on. False for a
    // journal this program did not write: its paths would lead anywhere.
    static bool Read(const fs::path& file, bool& found, std::vector<Move>& moves)
    {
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
            std::string normalized;
            const bool numbered =
                !move.aside.empty() && move.aside.find_first_not_of("0123456789") == std::string::npos;
            if ((move.kind == kAdded ? !move.aside.empty() : move.kind != kReplaced || !numbered) ||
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
// move was made or not. False (logged) when something could not be put back.
bool UndoMoves(const std::vector<MoveJournal::Move>& moves, const fs::path& aside, const fs::path& root)
{
    const auto present = [](const fs::path& path) {
        boost::system::error_code error;
        return Examine(path, error) != Existing::Nothing;
    };
    bool restored = true;
    for (auto move = moves.rbegin(); move != moves.rend(); ++move)
    {
        const fs::path target = root / move->path;
        const fs::path putAside = aside / move->aside;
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

// The private folder an archive is unpacked into before its entries take their places, on the
// destination's own file system so that moving them is a rename. fresh/ holds the unpacked
// entries; aside/ the destination's entries they replace, numbered, until the unpack is through;
// journal the moves made so far.
class StagingFolder
{
public:
    explicit StagingFolder(const fs::path& root)
    {
        boost::system::error_code error;
        const std::string pattern = std::string(kStagingPrefix) + std::to_string(::getpid()) + "-%%%%%%%%";
        for (int attempt = 0; attempt < 16 && m_path.empty() && !error; ++attempt)
        {
            const fs::path candidate = root / fs::unique_path(pattern, error);
            if (!error && fs::create_directory(candidate, error))
                m_path = candidate;
        }
        if (!m_path.empty() && !error)
            fs::permissions(m_path, fs::owner_all, error);
        if (!m_path.empty() && !error)
            fs::create_directory(Fresh(), error);
        if (!m_path.empty() && !error)
            fs::create_directory(Aside(), error);
        if (m_path.empty() || error)
            m_ready = InstallFailure("Cannot make a folder to unpack into in ", root, ": ",
                                     error ? error.message() : std::string("no free name"));
    }
    // Removes what was put aside only now that the new entries are in place, or the unpacked
    // entries after a failure.
    ~StagingFolder()
    {
        if (m_path.empty() || m_kept)
            return;
        if (!RemoveTree(m_path))
            VELMORA_LOG(kInstall, LogLevel::Warning, "Could not remove " << m_path);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const Result& Ready() const { return m_ready; }
    // When something put aside could not be put back: it must outlive this object.
    void Keep() { m_kept = true; }
    fs::path Fresh() const { return Fresh(m_path); }
    fs::path Aside() const { return Aside(m_path); }
    fs::path Journal() const { return Journal(m_path); }

    static fs::path Fresh(const fs::path& folder) { return folder / "fresh"; }
    static fs::path Aside(const fs::path& folder) { return folder / "aside"; }
    static fs::path Journal(const fs::path& folder) { return folder / "journal"; }

private:
    fs::path m_path;
    Result m_ready;
    bool m_kept = false;
};

// Staging folders of runs that were killed: a journal there means moves that were not
// committed, which are undone; then the folder goes. A folder whose process still runs is left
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
    for (const fs::path& folder : stale)
    {
        bool found = false;
        std::vector<MoveJournal::Move> moves;
        if (!MoveJournal::Read(StagingFolder::Journal(folder), found, moves))
        {
            VELMORA_LOG(kInstall, LogLevel::Error, "Left " << folder << " in place: its journal is not one of ours");
            continue;
        }
        if (found && !UndoMoves(moves, StagingFolder::Aside(folder), root))
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Left " << folder << " of an interrupted run in place: it holds entries that were replaced");
            continue;
        }
        if (found)
            VELMORA_LOG(kInstall, LogLevel::Notice,
                        "Put back " << moves.size() << " entries of " << root << " after an interrupted unpack");
        const bool removed = RemoveTree(folder);
        VELMORA_LOG(kInstall, removed ? LogLevel::Info : LogLevel::Warning,
                    "Removed the unpack folder " << folder << " of an interrupted run"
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
    ParallelExtraction(const ZipReader& reader, const fs::path& fresh, const std::vector<ExtractJob>& jobs)
        : m_reader(reader), m_fresh(fresh), m_jobs(jobs)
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
        if (Result created = CreateEntryFile(m_fresh, path, *job.planned, fd); !created)
            return created;
        return FinishEntryFile(m_fresh, path, *job.planned, fd, m_reader.Extract(entry, sink, scratch));
    }

    void Fail(const Result& failure)
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        if (m_outcome)
            m_outcome = failure;
        m_stop = true;
    }

    const ZipReader& m_reader;
    const fs::path& m_fresh;
    const std::vector<ExtractJob>& m_jobs;
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_failureLock;
    Result m_outcome;
};

// Writes every entry below fresh: folders and links first, in the plan's order (parents before
// their entries), then the files in parallel.
Result ExtractInto(const ZipReader& reader, const Plan& plan, const fs::path& fresh, const std::string& archivePath)
{
    std::vector<ExtractJob> jobs;
    std::deque<SplitFile> splits;
    Result outcome = Result::Success();
    for (const auto& [path, planned] : plan)
    {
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
        outcome = ParallelExtraction(reader, fresh, jobs).Run();
    }
    for (SplitFile& split : splits)
    {
        if (split.fd < 0)
            continue;
        Result joined = outcome ? ZipReader::PiecesMatch(*split.planned->entry, split.crcs, kPieceSize) : outcome;
        joined = FinishEntryFile(fresh, *split.path, *split.planned, split.fd, joined);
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
        MoveJournal::Move move{kAdded, std::string(), path};
        if (planned.existing != Existing::Nothing)
            move = MoveJournal::Move{kReplaced, std::to_string(asideCount++), path};
        outcome = journal.Record(move);
        if (!outcome)
            break;
        moves.push_back(move);
        const fs::path target = root / path;
        boost::system::error_code error;
        if (move.kind == kReplaced)
        {
            fs::rename(target, staging.Aside() / move.aside, error);
            if (error)
            {
                outcome = InstallFailure("Cannot move ", target, " aside: ", error.message());
                break;
            }
        }
        fs::rename(staging.Fresh() / path, target, error);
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
    if (!UndoMoves(moves, staging.Aside(), root))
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

bool FitsInFreeSpace(std::uint64_t uncompressed, std::uint64_t entries, std::uint64_t available)
{
    const std::uint64_t margin = std::max(kFreeSpaceMargin, uncompressed / 20);
    const std::uint64_t overhead = entries > std::numeric_limits<std::uint64_t>::max() / kEntryOverhead
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : entries * kEntryOverhead;
    return SaturatingAdd(SaturatingAdd(uncompressed, overhead), margin) <= available;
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
        if (Result examined = ExamineDestination(root, plan); !examined)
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
        std::uint64_t available = 0;
        if (freeSpace)
        {
            available = freeSpace(root.string());
        }
        else
        {
            boost::system::error_code error;
            available = fs::space(root, error).available;
            if (error)
                return InstallFailure("Cannot tell the free space at ", root, ": ", error.message());
        }
        if (!FitsInFreeSpace(uncompressed, plan.size(), available))
            return InstallFailure(fs::path(archivePath), " unpacks to ", uncompressed, " bytes in ", plan.size(),
                                  " entries; ", root, " has ", available, " bytes free");

        StagingFolder staging(root);
        if (!staging.Ready())
            return staging.Ready();
        if (Result extracted = ExtractInto(reader, plan, staging.Fresh(), archivePath); !extracted)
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
