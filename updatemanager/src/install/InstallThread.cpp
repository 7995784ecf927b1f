#include "install/InstallThread.h"

#include "CLog.h"
#include "install/DiskImage.h"
#include "records/Installer.h"
#include "install/PrivilegedHelper.h"
#include "SystemTools.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipArchive.h>
#include <boost/filesystem.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cassert>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* kInstall = "install";
constexpr auto kIdlePause = std::chrono::milliseconds(500);

// Logs why a step failed and hands the same words on, so the record can tell the user.
template <typename... Parts>
Result Fail(const Parts&... parts)
{
    std::ostringstream text;
    (text << ... << parts);
    VELMORA_LOG(kInstall, LogLevel::Error, text.str());
    return Result::Failure(text.str());
}

// What the install of one file found: a package to run, or a reason to stop.
enum class StepResult
{
    Done,
    Failed,
    Missing,
};

// A name in an archive that stays below the folder it is unpacked into, lexically: relative,
// no ".." component (either separator counts, as archives made elsewhere use both).
bool IsContainedEntryName(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    if (name.size() >= 2 && name[1] == ':')
        return false;
    std::size_t start = 0;
    while (start <= name.size())
    {
        const std::size_t end = name.find_first_of("/\\", start);
        const std::size_t length = (end == std::string::npos ? name.size() : end) - start;
        if (name.compare(start, length, "..") == 0 && length == 2)
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

// True when root/name, with the symbolic links that already exist resolved, is root itself
// or lies below it.
bool StaysInside(const fs::path& canonicalRoot, const std::string& name)
{
    const fs::path resolved = fs::weakly_canonical(canonicalRoot / name);
    auto rootPart = canonicalRoot.begin();
    auto resolvedPart = resolved.begin();
    for (; rootPart != canonicalRoot.end(); ++rootPart, ++resolvedPart)
    {
        if (resolvedPart == resolved.end() || *rootPart != *resolvedPart)
            return false;
    }
    return true;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return a > most - b ? most : a + b;
}

// Whether the first real component of an entry name is one of our staging folders: such an
// entry would be taken for a killed run's folder later and removed.
bool UsesStagingName(const std::string& name)
{
    std::size_t start = 0;
    while (start < name.size())
    {
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        const std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".")
            return part.compare(0, std::strlen(kStagingPrefix), kStagingPrefix) == 0;
        start = end + 1;
    }
    return false;
}

// What an archive's directories say about its entries.
struct ArchiveSummary
{
    // The larger of the local headers' and the central directory's sums, so that neither can
    // understate what the unpack writes.
    std::uint64_t uncompressed = 0;
    std::uint64_t entries = 0;
    // Each central directory entry with its uncompressed size, to check the unpacked tree by.
    std::vector<std::pair<std::string, std::uint64_t>> expected;
};

// Checks every entry before anything is written, so a refused archive leaves no trace.
Result InspectArchive(std::istream& in, const fs::path& canonicalRoot, ArchiveSummary& summary)
{
    const Poco::Zip::ZipArchive archive(in);
    // POCO reads a file that is no zip at all as an archive without entries; installing
    // nothing must not count as a complete install.
    if (archive.headerBegin() == archive.headerEnd())
        return Fail("The archive holds no entries");
    // Every refused entry is logged; the first one is the reason given.
    Result contained = Result::Success();
    auto check = [&](const std::string& name) {
        Result refused = Result::Success();
        if (!IsContainedEntryName(name) || !StaysInside(canonicalRoot, name))
            refused = Fail("Archive entry ", fs::path(name), " would land outside ", canonicalRoot);
        else if (UsesStagingName(name))
            refused = Fail("Archive entry ", fs::path(name), " uses a name kept for unpacking");
        if (contained && !refused)
            contained = refused;
    };
    // The decompressor goes by the local headers; the central directory may name entries
    // differently, so both are checked.
    std::uint64_t local = 0;
    std::uint64_t localCount = 0;
    for (auto header = archive.headerBegin(); header != archive.headerEnd(); ++header)
    {
        check(header->second.getFileName());
        local = SaturatingAdd(local, header->second.getUncompressedSize());
        ++localCount;
    }
    std::uint64_t central = 0;
    summary.expected.clear();
    for (auto info = archive.fileInfoBegin(); info != archive.fileInfoEnd(); ++info)
    {
        check(info->second.getFileName());
        central = SaturatingAdd(central, info->second.getUncompressedSize());
        summary.expected.emplace_back(info->second.getFileName(), info->second.getUncompressedSize());
    }
    summary.uncompressed = std::max(local, central);
    summary.entries = std::max<std::uint64_t>(localCount, summary.expected.size());
    return contained;
}

// Receives the decompressor's per-entry failures, which it otherwise only reports there.
class UnpackErrors
{
public:
    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& error)
    {
        const std::string& name = error.first.getFileName();
        VELMORA_LOG(kInstall, LogLevel::Error, "Could not extract " << fs::path(name) << ": " << error.second);
        ++failed;
    }

    int failed = 0;
};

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
            m_ready = Fail("Cannot create ", folder, ": ", error.message());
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
// entries; aside/ the destination's entries they replace, until the unpack is through.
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
            m_ready = Fail("Cannot make a folder to unpack into in ", root, ": ",
                           error ? error.message() : std::string("no free name"));
    }
    // Removes what was put aside only now that the new entries are in place, or the unpacked
    // entries after a failure.
    ~StagingFolder()
    {
        if (m_path.empty() || m_kept)
            return;
        boost::system::error_code error;
        fs::remove_all(m_path, error);
        if (error)
            VELMORA_LOG(kInstall, LogLevel::Warning, "Could not remove " << m_path << ": " << error.message());
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const Result& Ready() const { return m_ready; }
    // When something put aside could not be put back: it must outlive this object.
    void Keep() { m_kept = true; }
    fs::path Fresh() const { return m_path / "fresh"; }
    fs::path Aside() const { return m_path / "aside"; }

private:
    fs::path m_path;
    Result m_ready;
    bool m_kept = false;
};

// Staging folders of runs that were killed: what they had put aside and not yet replaced goes
// back to its place, the rest is removed. A folder whose process still runs is left alone.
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
        if (fs::is_directory(fs::symlink_status(entry->path(), error)))
            stale.push_back(entry->path());
    }
    for (const fs::path& folder : stale)
    {
        bool restoredAll = true;
        boost::system::error_code listError;
        fs::directory_iterator entry(folder / "aside", listError);
        // A run killed before it put anything aside has no aside folder.
        if (listError && listError != boost::system::errc::no_such_file_or_directory)
            restoredAll = false;
        for (const fs::directory_iterator end; !listError && entry != end; entry.increment(listError))
        {
            const fs::path target = root / entry->path().filename();
            boost::system::error_code moveError;
            if (!IsMissing(target, moveError))
                continue;
            fs::rename(entry->path(), target, moveError);
            if (moveError)
            {
                restoredAll = false;
                VELMORA_LOG(kInstall, LogLevel::Error, "Could not put back " << target << ": " << moveError.message());
            }
            else
            {
                VELMORA_LOG(kInstall, LogLevel::Notice, "Put back " << target << " after an interrupted unpack");
            }
        }
        if (!restoredAll || listError)
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Left " << folder << " of an interrupted run in place: it holds entries that were replaced");
            continue;
        }
        boost::system::error_code removeError;
        fs::remove_all(folder, removeError);
        VELMORA_LOG(kInstall, removeError ? LogLevel::Warning : LogLevel::Info,
                    "Removed the unpack folder " << folder << " of an interrupted run"
                                                 << (removeError ? ": " + removeError.message() : std::string()));
    }
}

// Checks the unpacked tree against the central directory: every entry there, of its kind and
// size, so that an entry the decompressor dropped without a word fails too.
Result IsCompletelyUnpacked(const fs::path& fresh, const ArchiveSummary& summary)
{
    for (const auto& [name, size] : summary.expected)
    {
        const fs::path path = fresh / name;
        boost::system::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        // The decompressor's own rule for a folder entry.
        const bool folder = size == 0 && !name.empty() && name.back() == '/';
        bool complete = folder ? fs::is_directory(status) : fs::is_regular_file(status);
        if (complete && !folder)
            complete = fs::file_size(path, error) == size && !error;
        if (!complete)
            return Fail("Archive entry ", fs::path(name), " is not what the archive describes after unpacking");
    }
    return Result::Success();
}

Result ExtractInto(std::istream& in, const fs::path& fresh, const ArchiveSummary& summary,
                   const std::string& archivePath)
{
    UnpackErrors errors;
    Poco::Zip::Decompress decompress(in, Poco::Path::forDirectory(fresh.string()), false, false);
    decompress.EError += Poco::delegate(&errors, &UnpackErrors::OnError);
    decompress.decompressAllFiles();
    decompress.EError -= Poco::delegate(&errors, &UnpackErrors::OnError);
    if (errors.failed > 0)
        return Fail("Could not extract ", errors.failed, " of the entries of ", fs::path(archivePath),
                    ": nothing of it is installed");
    return IsCompletelyUnpacked(fresh, summary);
}

// Takes back the entries already moved into place, newest first, and puts back what they
// replaced. False (logged) when something could not be put back.
bool RollBack(const std::vector<std::pair<fs::path, bool>>& moved, const StagingFolder& staging, const fs::path& root)
{
    bool restored = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
    {
        const fs::path target = root / it->first;
        boost::system::error_code error;
        fs::rename(target, staging.Fresh() / it->first, error);
        if (!error && it->second)
            fs::rename(staging.Aside() / it->first, target, error);
        if (error)
        {
            VELMORA_LOG(kInstall, LogLevel::Error, "Could not put back " << target << ": " << error.message());
            restored = false;
        }
    }
    return restored;
}

// Moves each unpacked top-level entry into root, the entry it replaces put aside first. On a
// failure the destination is put back as it was.
Result MoveIntoPlace(StagingFolder& staging, const fs::path& root)
{
    std::vector<fs::path> names;
    boost::system::error_code error;
    for (fs::directory_iterator entry(staging.Fresh(), error), end; !error && entry != end; entry.increment(error))
        names.push_back(entry->path().filename());
    if (error)
        return Fail("Cannot read ", staging.Fresh(), ": ", error.message());
    std::sort(names.begin(), names.end());

    // Each name moved, and whether an entry of the destination was put aside for it.
    std::vector<std::pair<fs::path, bool>> moved;
    for (const fs::path& name : names)
    {
        const fs::path target = root / name;
        const bool replacing = !IsMissing(target, error);
        if (!error && replacing)
            fs::rename(target, staging.Aside() / name, error);
        if (error)
        {
            const Result failed = Fail("Cannot move ", target, " aside: ", error.message());
            if (!RollBack(moved, staging, root))
                staging.Keep();
            return failed;
        }
        fs::rename(staging.Fresh() / name, target, error);
        if (error)
        {
            const Result failed = Fail("Cannot move the unpacked ", name, " to ", target, ": ", error.message());
            bool restored = true;
            if (replacing)
            {
                boost::system::error_code restoreError;
                fs::rename(staging.Aside() / name, target, restoreError);
                if (restoreError)
                {
                    VELMORA_LOG(kInstall, LogLevel::Error,
                                "Could not put back " << target << ": " << restoreError.message());
                    restored = false;
                }
            }
            if (!RollBack(moved, staging, root) || !restored)
                staging.Keep();
            return failed;
        }
        moved.emplace_back(name, replacing);
    }
    return Result::Success();
}

// Where an archive is unpacked when the record names no destination: beside it.
std::string DirectoryPart(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

bool HasShellSpecialCharacter(const std::string& text)
{
    return text.find_first_of("\"\\$`") != std::string::npos;
}

bool Exists(const std::string& path)
{
    return fs::exists(fs::path(path));
}

// Finds the package for installerPath (mounting a disk image first) and runs it. Returns
// whether it ran; mountPoint is left set when a volume was attached.
bool LocateAndRunPackage(const std::string& installerPath, const std::string& type, bool silent,
                         std::string& mountPoint)
{
    std::string package = installerPath;
    if (type == ".dmg")
    {
        // Volumes of a run that was killed would otherwise stay attached for good.
        DetachStaleMountPoints(InstallThread::kMountPointBase);
        const std::string candidate = MakeMountPoint(InstallThread::kMountPointBase);
        if (MountDiskImage(installerPath, candidate))
        {
            mountPoint = candidate;
            package = FindFileWithExtension(candidate, "pkg");
        }
        else
        {
            VELMORA_LOG(kInstall, LogLevel::Info,
                        fs::path(candidate)
                            << " has not been mounted. Opening the dmg so that the user can install anyway.");
        }
    }
    return !package.empty() && Exists(package) && RunPackage(package, silent);
}

void UnmountIfMounted(const std::string& mountPoint)
{
    if (!mountPoint.empty() && Exists(mountPoint))
        UnmountDiskImage(mountPoint);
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

Result UnpackArchive(const std::string& archivePath, const std::string& destination, const FreeSpaceQuery& freeSpace)
{
    try
    {
        // One open file for the check and the extraction, so what is checked is what is
        // extracted even if the path is replaced meanwhile.
        std::ifstream in(archivePath, std::ios::binary);
        if (!in)
            return Fail("Cannot open ", fs::path(archivePath));
        const fs::path root = fs::weakly_canonical(fs::path(destination));
        ArchiveSummary summary;
        if (Result inspected = InspectArchive(in, root, summary); !inspected)
            return inspected;
        in.clear();
        in.seekg(0, std::ios::end);
        const std::streamoff archiveSize = in.tellg();
        in.seekg(0);
        if (!in || archiveSize < 0)
            return Fail("Cannot read ", fs::path(archivePath), " again to unpack it");
        if (!IsPlausibleCompression(summary.uncompressed, static_cast<std::uint64_t>(archiveSize)))
            return Fail(fs::path(archivePath), " of ", archiveSize, " bytes would unpack to ", summary.uncompressed,
                        " bytes: refused as a zip bomb");

        CreatedFolders created(root);
        if (!created.Ready())
            return created.Ready();
        RecoverStaleStaging(root);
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
                return Fail("Cannot tell the free space at ", root, ": ", error.message());
        }
        if (!FitsInFreeSpace(summary.uncompressed, summary.entries, available))
            return Fail(fs::path(archivePath), " unpacks to ", summary.uncompressed, " bytes in ", summary.entries,
                        " entries; ", root, " has ", available, " bytes free");

        StagingFolder staging(root);
        if (!staging.Ready())
            return staging.Ready();
        if (Result extracted = ExtractInto(in, staging.Fresh(), summary, archivePath); !extracted)
            return extracted;
        if (Result placed = MoveIntoPlace(staging, root); !placed)
            return placed;
        created.Keep();
        return Result::Success();
    }
    catch (const Poco::Exception& error)
    {
        return Fail("Cannot unpack ", fs::path(archivePath), ": ", error.displayText());
    }
    catch (const std::exception& error)
    {
        return Fail("Cannot unpack ", fs::path(archivePath), ": ", error.what());
    }
}

bool ComposeSilentInstallCommand(const std::string& packagePath, std::string& commandLine)
{
    commandLine.clear();
    const std::string installer = Platform::GetSystemToolPath(Platform::SystemTool::PackageInstaller);
    if (installer.empty() || HasShellSpecialCharacter(packagePath) || HasShellSpecialCharacter(installer))
        return false;
    std::string line;
    if (const char* home = std::getenv("HOME"))
    {
        if (HasShellSpecialCharacter(home))
            return false;
        line = "HOME=\"" + std::string(home) + "\" ";
    }
    line += "\"" + installer + "\" -verboseR -target / -pkg \"" + packagePath + "\"";
    commandLine = line;
    return true;
}

bool RunPackage(const std::string& packagePath, bool silent)
{
    VELMORA_LOG(kInstall, LogLevel::Info, "Open" << (silent ? " silent" : "") << " installer " << packagePath);
    if (!silent)
    {
        // Whatever the user then does in the installer, opening it is all that can be done
        // here; but when even that failed, nothing was installed.
        const int status = RunProgram(Platform::GetSystemToolPath(Platform::SystemTool::Open), {"-W", packagePath});
        if (status != 0)
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Could not open " << packagePath << " for the user (returned " << status << ")");
        return status == 0;
    }
    std::string commandLine;
    if (!ComposeSilentInstallCommand(packagePath, commandLine))
        return false;
    return RunPrivilegedCommand(commandLine);
}

InstallThread::InstallThread() : m_worker([this] { Run(); })
{
}

InstallThread::~InstallThread()
{
    {
        std::lock_guard<std::mutex> lock(m_idleLock);
        m_stop.exchange(true);
    }
    m_idle.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

bool InstallThread::PushInstaller(Installer* installer)
{
    if (!installer)
        return false;
    if (!m_pending.push(installer))
    {
        VELMORA_LOG(kInstall, LogLevel::Error,
                    "Installer command for " << installer->installerPath << " failed to be pushed in the queue.");
        return false;
    }
    return true;
}

bool InstallThread::HasRoom() const
{
    return m_pending.write_available() > 0;
}

bool InstallThread::HasFinishedInstallers()
{
    return m_finished.read_available() > 0;
}

Installer* InstallThread::PopFinishedInstaller()
{
    Installer* installer = nullptr;
    if (!m_finished.pop(installer))
        return nullptr;
    return installer;
}

void InstallThread::Run()
{
    VELMORA_LOG(kInstall, LogLevel::Info, "Start install thread");
    while (!m_stop.load())
    {
        Installer* installer = nullptr;
        if (!m_pending.pop(installer))
        {
            // The pause ends early only for the stop request, so destruction does not linger.
            std::unique_lock<std::mutex> lock(m_idleLock);
            m_idle.wait_for(lock, kIdlePause, [this] { return m_stop.load(); });
            continue;
        }
        if (!installer)
            continue;
        if (installer->status == ProductStatus::InstallInProgress)
            Install(*installer);
        // A full ring drops the record; the engine then never sees it again.
        m_finished.push(installer);
    }
}

void InstallThread::Install(Installer& installer)
{
    // A record on the ring belongs to the worker until it is handed back: nobody else writes it.
    assert(std::this_thread::get_id() == m_worker.get_id());
    Result outcome = Result::Success();
    try
    {
        outcome = installer.IsComponentMode() ? InstallComponents(installer) : InstallWhole(installer);
    }
    catch (const std::exception& error)
    {
        // Nothing may end the worker: the record goes back as it stands.
        outcome = Fail("Failed to run installer: ", error.what());
    }
    installer.failureReason = outcome.reason;
}

Result InstallThread::InstallWhole(Installer& installer)
{
    installer.progress = -1.0;
    VELMORA_LOG(kInstall, LogLevel::Info, "Run " << installer.installerPath << " " << installer.launchArguments);
    if (!Exists(installer.installerPath))
    {
        installer.status = ProductStatus::UpdateNeeded;
        return Fail(fs::path(installer.installerPath), " does not exist");
    }

    const std::string type = GetInstallerType(installer.installerPath);
    if (type == ".zip")
    {
        const std::string destination = installer.destinationDirectory.empty() ? DirectoryPart(installer.installerPath)
                                                                               : installer.destinationDirectory;
        const Result unpacked = UnpackArchive(installer.installerPath, destination);
        if (!unpacked)
            VELMORA_LOG(kInstall, LogLevel::Error, "Error during install of " << installer.installerPath);
        installer.status = unpacked ? ProductStatus::InstallComplete : ProductStatus::Error;
        return unpacked;
    }

    std::string mountPoint;
    bool installed = false;
    try
    {
        installed = LocateAndRunPackage(installer.installerPath, type, installer.silent, mountPoint);
    }
    catch (...)
    {
        UnmountIfMounted(mountPoint);
        throw;
    }
    Result outcome = Result::Success();
    if (installed)
        installer.status = ProductStatus::InstallComplete;
    else
    {
        outcome = Fail("Error during install of ", installer.installerPath);
        installer.status = ProductStatus::Error;
    }
    UnmountIfMounted(mountPoint);
    return outcome;
}

Result InstallThread::InstallComponents(Installer& installer)
{
    installer.progress = -1.0;
    // Checked before anything is installed: a component neither installed nor downloaded would
    // leave the product updated only in part, and without a downloaded one nothing is installed.
    bool anyDownloaded = false;
    for (const InstallerComponent& component : installer.components)
    {
        const ProductStatus status = component.status;
        if (status == ProductStatus::InstallerAvailable)
            anyDownloaded = true;
        else if (status != ProductStatus::UpToDate && status != ProductStatus::InstallComplete)
        {
            installer.status = ProductStatus::Error;
            return Fail("Component ", component.downloadUrl, " is ", ProductStatusText(status),
                        ": installing the others would update the product only in part");
        }
    }
    if (!anyDownloaded)
    {
        installer.status = ProductStatus::Error;
        return Fail("No component of ", installer.installerPath, " was downloaded: there is nothing to install");
    }
    for (InstallerComponent& component : installer.components)
    {
        if (component.status != ProductStatus::InstallerAvailable)
            continue;
        VELMORA_LOG(kInstall, LogLevel::Info, "Run " << component.filePath << " " << installer.launchArguments);
        if (!Exists(component.filePath))
        {
            installer.status = ProductStatus::UpdateNeeded;
            return Fail(fs::path(component.filePath), " does not exist");
        }

        const std::string type = GetInstallerType(component.filePath);
        if (type == ".zip")
        {
            const std::string destination = installer.destinationDirectory.empty() ? DirectoryPart(component.filePath)
                                                                                   : installer.destinationDirectory;
            if (Result unpacked = UnpackArchive(component.filePath, destination); !unpacked)
            {
                component.status = ProductStatus::Error;
                installer.status = ProductStatus::Error;
                return unpacked;
            }
            component.status = ProductStatus::InstallComplete;
            continue;
        }

        std::string mountPoint;
        bool installed = false;
        try
        {
            installed = LocateAndRunPackage(component.filePath, type, installer.silent, mountPoint);
        }
        catch (...)
        {
            UnmountIfMounted(mountPoint);
            throw;
        }
        Result outcome = Result::Success();
        if (installed)
            component.status = ProductStatus::InstallComplete;
        else
        {
            outcome = Fail("Error during install of ", component.filePath);
            installer.status = ProductStatus::Error;
        }
        UnmountIfMounted(mountPoint);
        if (!installed)
            return outcome;
    }
    installer.status = ProductStatus::InstallComplete;
    return Result::Success();
}

} // namespace Velmora::UpdateManager
