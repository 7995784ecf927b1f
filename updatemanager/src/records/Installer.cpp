/*
 * Decides whether a component needs an update and whether a product is installed part by part or
 * as a whole. Component statuses come from comparing hashes; the mode is worked out from those
 * statuses until KeepComponentMode fixes the answer.
 */
#include "records/Installer.h"

#include "CLog.h"

#include <algorithm>
#include <utility>

namespace Velmora::UpdateManager
{

InstallerComponent::InstallerComponent(std::string componentDownloadUrl, std::string componentFilePath,
                                       std::string componentInstalledHash, std::string componentHash,
                                       bool componentInfoFound)
    : downloadUrl(std::move(componentDownloadUrl)),
      filePath(std::move(componentFilePath)),
      installedHash(std::move(componentInstalledHash)),
      hash(std::move(componentHash)),
      infoFound(componentInfoFound)
{
    DeriveStatus();
}

void InstallerComponent::DeriveStatus()
{
    // Equal hashes are tested first, so a current component is up-to-date even without a URL or
    // file path.
    if (installedHash == hash)
        status = ProductStatus::UpToDate;
    else if (!downloadUrl.empty() && !filePath.empty())
        status = ProductStatus::UpdateNeeded;
    else
        status = ProductStatus::Unknown;
}

bool Installer::IsComponentMode() const
{
    // Statuses and the silent flag no longer count once an answer is kept.
    if (m_keptComponentMode)
        return *m_keptComponentMode && !components.empty() && EveryComponentHasUrl();
    if (!silent || components.empty())
        return false;
    if (!EveryComponentHasUrl())
        return false;
    // One up-to-date part beside one needing an update gives component mode; if both need it, the
    // answer is false.
    return std::any_of(components.begin(), components.end(), [](const InstallerComponent& c) {
        const ProductStatus s = c.status;
        return s != ProductStatus::UpdateNeeded && s != ProductStatus::InstallerAvailable;
    });
}

void Installer::KeepComponentMode()
{
    m_keptComponentMode = IsComponentMode();
}

bool Installer::EveryComponentHasUrl() const
{
    const bool everyUrlSet = std::all_of(components.begin(), components.end(),
                                         [](const InstallerComponent& c) { return !c.downloadUrl.empty(); });
    if (!everyUrlSet)
        VELMORA_LOG("install", LogLevel::Error, "Some of the components have empty download URL");
    return everyUrlSet;
}

} // namespace Velmora::UpdateManager
