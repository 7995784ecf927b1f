#pragma once

#include "HelperRegistration.h"
#include "HelperReply.h"
#include "InstallPolicy.h"
#include "LocalSocket.h"
#include "PackageReader.h"
#include "Result.h"
#include "StagingArea.h"

#include <mutex>
#include <string>

namespace Velmora::Signing
{
struct PackageSeal;
}

namespace Velmora::Helper
{

// Installs a package for a caller, as root, only when the maker signed it:
//  1. the package is read with the caller's own rights (root reads nothing on its behalf
//     that the caller could not) into a private copy that only root can change, within the
//     size, room and time limits of PackageReader and without holding up other installs;
//  2. the copy's seal must verify against the keys installed with the helper;
//  3. the install policy must admit it for the caller (see InstallPolicy: an update of what the
//     machine has, or root's or an administrator's choice);
//  4. the helper's own installer tool installs the copy, in an environment of the helper's,
//     and writes the product's receipt.
class PackageInstallation
{
public:
    explicit PackageInstallation(Platform::HelperFiles files);

    // Installed; otherwise Refused (nothing was run) or Failed (the installer ran and failed),
    // saying why.
    IPC::HelperReply Install(const Platform::PeerCredentials& peer, const std::string& packagePath);

    // Removes the staged copies no install in flight owns (see StagingArea::RemoveStale).
    std::size_t RemoveStaleCopies();
    // Ends the reads under way and refuses later ones: the helper is stopping.
    void StopReading();

private:
    // True when the product is new to the machine and an administrator allowed its install.
    bool AskAdministratorIfNeeded(const Platform::PeerCredentials& peer, const Signing::PackageSeal& seal) const;
    Result Admits(const Platform::PeerCredentials& peer, const Signing::PackageSeal& seal,
                  bool administratorAllowed) const;
    IPC::HelperReply RunInstaller(const std::string& packageCopy) const;

    const Platform::HelperFiles m_files;
    const InstallPolicy m_policy;
    StagingArea m_staging;
    PackageReader m_reader;
    // One install at a time: the policy's check and the receipt the install writes belong to
    // the same install. Reading the caller's package happens before, outside it.
    std::mutex m_installing;
};

} // namespace Velmora::Helper
