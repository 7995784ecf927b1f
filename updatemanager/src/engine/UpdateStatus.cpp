#include "engine/UpdateStatus.h"

#include "CLog.h"
#include "records/DownloadConfirmation.h"
#include "VersionNumber.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <exception>

namespace Velmora::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;

// An entry of any kind. A missing entry or a missing parent folder is simply absent; any
// other failure to look (a folder we may not search, an I/O error) is thrown to the caller.
bool Exists(const std::string& path)
{
    if (path.empty())
        return false;
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::status_error)
        throw fs::filesystem_error("cannot examine", fs::path(path), error);
    return status.type() != fs::file_not_found;
}

// -1 when the size cannot be read (a folder, a vanished file).
std::int64_t FileSize(const std::string& path)
{
    boost::system::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// A partial or unconfirmed download can be resumed; an interruption stays visible as such.
void SetPaused(Installer& installer)
{
    if (installer.status.load() != ProductStatus::DownloadInterrupted)
        installer.status = ProductStatus::DownloadPaused;
}

void DecideWholeInstaller(Installer& installer)
{
    if (!Exists(installer.installerPath))
    {
        installer.status = ProductStatus::UpdateNeeded;
        return;
    }
    const std::string confirmPath = ConfirmPathFor(installer.installerPath);
    if (Exists(confirmPath) && ValidateConfirmFile(installer.installerPath, confirmPath))
    {
        installer.status = ProductStatus::InstallerAvailable;
        return;
    }
    installer.downloadedSize = FileSize(installer.installerPath);
    SetPaused(installer);
}

void DecideComponents(Installer& installer)
{
    for (InstallerComponent& component : installer.components)
        component.DeriveStatus();

    bool anyFile = false;
    bool anyUnknown = false;
    std::int64_t total = 0;
    for (const InstallerComponent& component : installer.components)
    {
        const ProductStatus status = component.status;
        if (status == ProductStatus::Unknown)
            anyUnknown = true;
        if (status != ProductStatus::UpdateNeeded)
            continue;
        try
        {
            if (!Exists(component.filePath))
                continue;
            anyFile = true;
            total += FileSize(component.filePath);
        }
        catch (const std::exception& error)
        {
            // One unreadable component must not hide the others.
            VELMORA_LOG("update_manager", LogLevel::Error,
                        "Skipping component " << component.filePath << ": " << error.what());
        }
    }

    if (!anyFile)
    {
        installer.status = ProductStatus::UpdateNeeded;
        return;
    }
    installer.downloadedSize = total;
    if (anyUnknown)
        installer.status = ProductStatus::UpdateNeeded;
    else
        SetPaused(installer);
}

} // namespace

bool UpdateStatus(Installer& installer, const std::string& localVersion, const std::string& latestVersion)
{
    installer.downloadedSize = 0;
    if (installer.status.load() == ProductStatus::DownloadInProgress)
        return true;

    const VersionNumber local = ToVersionNumber(localVersion);
    const VersionNumber latest = ToVersionNumber(latestVersion);
    if (latest == 0)
    {
        installer.status = ProductStatus::Unknown;
        return true;
    }
    if (latest <= local)
    {
        installer.status = ProductStatus::UpToDate;
        return true;
    }

    try
    {
        if (installer.IsComponentMode())
            DecideComponents(installer);
        else
            DecideWholeInstaller(installer);
        return true;
    }
    catch (const std::exception& error)
    {
        // Files we cannot examine cannot be downloaded into or installed either.
        VELMORA_LOG("update_manager", LogLevel::Error,
                    "Could not check the installer files of " << installer.productKey.sku << ": " << error.what());
        installer.downloadedSize = 0;
        installer.status = ProductStatus::Error;
        return false;
    }
}

} // namespace Velmora::UpdateManager
