#pragma once

#include "Result.h"

#include <string>

namespace Velmora::UpdateManager
{

// The last installed installer of each product, kept in the user's cache folder as the seed of
// the next update's differential download: one file per SKU, replaced whole by the next, 0600
// in a 0700 folder of the user's own.
class SeedCache
{
public:
    // Set to anything but "0" or nothing, nothing is kept in or read from the user's cache: no
    // installer (an earlier seed is left alone) and no installed version.
    static constexpr const char* DisableVariable = "VELMORA_NO_SEED";

    // "$XDG_CACHE_HOME/velmora", else "~/.cache/velmora"; empty when no home folder is known.
    static std::string Directory();
    // Where the seed of sku is, whether or not it exists; empty for a SKU that cannot be a file
    // name there.
    static std::string PathFor(const std::string& sku);
    // The seed of sku when there is one, else empty.
    static std::string ExistingSeed(const std::string& sku);
    // The chunk index of the seed of sku, kept beside it, when there is one, else empty: with
    // it the next differential download need not cut the seed.
    static std::string ExistingChunkList(const std::string& sku);
    static bool IsKeepingEnabled();

    // After a successful install: the installer becomes the seed of sku (a hard link when the
    // cache is on its file system, a copy otherwise; the installer itself stays), and
    // chunkIndex, when given, its chunk list. Logged; a failure only costs the next update its
    // differential download.
    static Result KeepInstalled(const std::string& sku, const std::string& installerPath,
                                const std::string& chunkIndex = std::string());

    // The version of sku this user last installed ("SKU.installed" beside the seed), so that a
    // server cannot roll the product back to an older release; empty when none is known.
    static std::string LastInstalledVersion(const std::string& sku);
    // After a successful install of version; logged, a failure is only logged.
    static Result KeepInstalledVersion(const std::string& sku, const std::string& version);
};

} // namespace Velmora::UpdateManager
