#pragma once

#include <cstdint>

namespace Velmora::UpdateManager
{

// Where a product stands. Stored as a 32-bit number; values outside the list can occur
// (read from a record, cast from an integer) and have a text of their own.
enum class ProductStatus : std::int32_t
{
    Unknown = 0,
    UpToDate = 1,
    UpdateNeeded = 2,
    WaitingForOtherDownloads = 3,
    DownloadInProgress = 4,
    DownloadPaused = 5,
    DownloadInterrupted = 6,
    DownloadError = 7,
    InstallerAvailable = 8,
    InstallerStart = 9,
    InstallInProgress = 10,
    InstallComplete = 11,
    UninstallerStart = 12,
    UninstallInProgress = 13,
    UninstallComplete = 14,
    Error = 15,
};

// Display text used in log lines and the product dump; "<error state unknown>" outside 0..15.
const char* ProductStatusText(ProductStatus status);

} // namespace Velmora::UpdateManager
