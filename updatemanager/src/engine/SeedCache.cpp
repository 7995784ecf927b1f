#include "engine/SeedCache.h"

#include "CLog.h"
#include "FileUtilities.h"
#include "engine/WorkingDirectory.h"
#include "engine/WorkingDirectoryChoice.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "update_manager";
constexpr const char* SeedSuffix = ".seed";
constexpr const char* ChunkListSuffix = ".seed.chunks";
constexpr const char* InstalledSuffix = ".installed";
// A version text is short; anything longer is not one.
constexpr std::size_t MaximumVersionLength = 64;

bool IsPlainName(const std::string& sku)
{
    return !sku.empty() && sku.size() <= 128 && sku.front() != '.' &&
           sku.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+-") ==
               std::string::npos;
}

} // namespace

std::string SeedCache::Directory()
{
    // Beside the personal working folder, in the same cache folder.
    const std::string personal = PersonalWorkingDirectory();
    if (personal.empty())
        return std::string();
    return boost::filesystem::path(personal).parent_path().string() + "/velmora";
}

std::string SeedCache::PathFor(const std::string& sku)
{
    const std::string directory = Directory();
    if (directory.empty() || !IsPlainName(sku))
        return std::string();
    return directory + "/" + sku + SeedSuffix;
}

namespace
{

// path when it is a regular file of this user's, else empty.
std::string OwnFile(const std::string& path)
{
    struct stat facts
    {
    };
    if (path.empty() || ::lstat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != ::geteuid())
        return std::string();
    return path;
}

// Makes the cache folder's missing parents and opens the folder. What it keeps is read as the
// source of the next download, or decides which release is refused: the folder gets the same
// checks as the working folder (this user's, nobody else may write, no link).
Result UseCacheFolder(WorkingDirectory& folder)
{
    boost::system::error_code error;
    boost::filesystem::create_directories(boost::filesystem::path(folder.Path()).parent_path(), error);
    return folder.Use(WorkingDirectory::WhenMissing::Create);
}

} // namespace

std::string SeedCache::ExistingSeed(const std::string& sku)
{
    return OwnFile(PathFor(sku));
}

std::string SeedCache::ExistingChunkList(const std::string& sku)
{
    const std::string seed = ExistingSeed(sku);
    return seed.empty() ? std::string() : OwnFile(Directory() + "/" + sku + ChunkListSuffix);
}

bool SeedCache::IsKeepingEnabled()
{
    const char* value = std::getenv(DisableVariable);
    return value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0;
}

Result SeedCache::KeepInstalled(const std::string& sku, const std::string& installerPath, const std::string& chunkIndex)
{
    const std::string seed = PathFor(sku);
    if (seed.empty())
        return Result::Failure("no seed can be kept for " + sku);
    if (!IsKeepingEnabled())
        return Result::Success();
    WorkingDirectory folder(Directory());
    if (Result usable = UseCacheFolder(folder); !usable)
    {
        VELMORA_LOG(LogCategory, LogLevel::Warning, "Installer not kept: " << usable.reason);
        return usable;
    }
    const std::string name = sku + SeedSuffix;
    const std::string fresh = "." + name + ".new";
    ::unlinkat(folder.Descriptor(), fresh.c_str(), 0);
    // The old seed's chunk list goes first: a list never stays beside a seed it does not describe.
    const std::string listName = sku + ChunkListSuffix;
    if (::unlinkat(folder.Descriptor(), listName.c_str(), 0) != 0 && errno != ENOENT)
    {
        const Result kept = Result::Failure("cannot remove the chunk list of " + seed + ": " + std::strerror(errno));
        VELMORA_LOG(LogCategory, LogLevel::Warning, "Installer not kept: " << kept.reason);
        return kept;
    }
    // The previous seed keeps a hidden name while the new one replaces it, and is unlinked from
    // there by a process of its own: freeing its blocks would hold up the product's relaunch.
    const std::string previous = "." + name + ".old";
    ::unlinkat(folder.Descriptor(), previous.c_str(), 0); // left by a run that was killed
    const bool hadSeed = ::linkat(folder.Descriptor(), name.c_str(), folder.Descriptor(), previous.c_str(), 0) == 0;
    Result kept;
    // A second name for the same file: no copy, and the installer stays where the window's
    // clean-up expects it. Made private under its new name, then renamed over the old seed.
    if (::linkat(AT_FDCWD, installerPath.c_str(), folder.Descriptor(), fresh.c_str(), 0) == 0)
    {
        if (::fchmodat(folder.Descriptor(), fresh.c_str(), 0600, 0) != 0 ||
            ::renameat(folder.Descriptor(), fresh.c_str(), folder.Descriptor(), name.c_str()) != 0)
        {
            kept = Result::Failure("cannot keep " + installerPath + " as " + seed + ": " + std::strerror(errno));
            ::unlinkat(folder.Descriptor(), fresh.c_str(), 0);
        }
    }
    else
    {
        // Another file system (or no links there): copied whole, then it replaces the old seed.
        std::ifstream in(installerPath, std::ios::binary);
        kept = in ? ReplaceFile(seed, in, 0600, Durability::Unsynced) : Result::Failure("cannot read " + installerPath);
    }
    if (hadSeed)
        UnlinkDetached(folder.Path() + "/" + previous);
    if (kept && !chunkIndex.empty())
    {
        // Only costs the next update the cutting of the seed when it cannot be written. Not
        // synced (a sync here held up the relaunch by 0.15 s behind the freshly written
        // product): seed and list are checked chunk by chunk whenever they are used.
        if (const Result listed = ReplaceFile(folder.Path() + "/" + listName, chunkIndex, 0600, Durability::Unsynced);
            !listed)
            VELMORA_LOG(LogCategory, LogLevel::Warning, "Chunk list of " << seed << " not kept: " << listed.reason);
    }
    if (kept)
        VELMORA_LOG(LogCategory, LogLevel::Info, "Kept " << installerPath << " as " << seed);
    else
        VELMORA_LOG(LogCategory, LogLevel::Warning, "Installer not kept: " << kept.reason);
    return kept;
}

std::string SeedCache::LastInstalledVersion(const std::string& sku)
{
    const std::string seed = PathFor(sku);
    if (seed.empty() || !IsKeepingEnabled())
        return std::string();
    const std::string path = OwnFile(Directory() + "/" + sku + InstalledSuffix);
    if (path.empty())
        return std::string();
    std::ifstream in(path, std::ios::binary);
    std::string version;
    if (!std::getline(in, version) || version.empty() || version.size() > MaximumVersionLength)
        return std::string();
    return version;
}

Result SeedCache::KeepInstalledVersion(const std::string& sku, const std::string& version)
{
    if (PathFor(sku).empty() || version.empty() || version.size() > MaximumVersionLength ||
        version.find_first_of("\r\n") != std::string::npos)
        return Result::Failure("no installed version can be kept for " + sku);
    if (!IsKeepingEnabled())
        return Result::Success();
    WorkingDirectory folder(Directory());
    Result kept = UseCacheFolder(folder);
    // Synced: it is what refuses an older release, and a line is quick to write.
    if (kept)
        kept = ReplaceFile(folder.Path() + "/" + sku + InstalledSuffix, version + "\n", 0600);
    if (kept)
        VELMORA_LOG(LogCategory, LogLevel::Info, "Version " << version << " of " << sku << " recorded as installed");
    else
        VELMORA_LOG(LogCategory, LogLevel::Warning, "Installed version of " << sku << " not recorded: " << kept.reason);
    return kept;
}

} // namespace Velmora::UpdateManager
