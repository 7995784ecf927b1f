#include "install/InstallThread.h"

#include "CLog.h"
#include "SystemTools.h"
#include "install/ArchiveUnpacker.h"
#include "install/DiskImage.h"
#include "install/InstallFailure.h"
#include "install/PrivilegedHelper.h"
#include "records/Installer.h"
#include "SignedPackage.h"

#include <boost/filesystem.hpp>

#include <cassert>
#include <chrono>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* kInstall = "install";

// Where an archive is unpacked when the record names no destination: beside it.
std::string DirectoryPart(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

bool Exists(const std::string& path)
{
    return fs::exists(fs::path(path));
}

// A sealed package names the product it installs: one sealed for another product than sku is
// refused, however well it is signed, so that a release of one product cannot stand in for
// another's. Only the name is read here; whether the seal verifies, and the version, is the
// privileged helper's own check. A package without a readable seal is left to that check too.
Result CheckSealedProduct(const std::string& package, const std::string& sku)
{
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return InstallFailure("Cannot read the package ", package);
    Signing::PackageSeal seal;
    const Result sealed = Signing::SignedPackage::ReadSeal(fd, seal);
    ::close(fd);
    if (!sealed)
    {
        VELMORA_LOG(kInstall, LogLevel::Info, "No product seal read from " << package << ": " << sealed.reason);
        return Result::Success();
    }
    if (seal.product != sku)
        return InstallFailure("The package ", package, " is sealed for product \"", seal.product,
                              "\", not for the product being updated, \"", sku, "\": it is not installed");
    return Result::Success();
}

// Finds the package for installerPath (mounting a disk image first), checks that it is for
// product sku and runs it. mountPoint is left set when a volume was attached.
Result LocateAndRunPackage(const std::string& installerPath, const std::string& type, bool silent,
                           const std::string& sku, std::string& mountPoint)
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
    if (package.empty() || !Exists(package))
        return InstallFailure("Error during install of ", installerPath);
    if (Result forProduct = CheckSealedProduct(package, sku); !forProduct)
        return forProduct;
    if (Result ran = RunPackage(package, silent); !ran)
    {
        // The record keeps why (the helper's own reason when it refused), the log both.
        VELMORA_LOG(kInstall, LogLevel::Error, "Error during install of " << installerPath);
        return ran;
    }
    return Result::Success();
}

void UnmountIfMounted(const std::string& mountPoint)
{
    if (!mountPoint.empty() && Exists(mountPoint))
        UnmountDiskImage(mountPoint);
}

} // namespace

bool ComposeSilentInstallRequest(const std::string& packagePath, IPC::InstallRequest& request)
{
    request = IPC::InstallRequest();
    request.installer = Platform::GetSystemToolPath(Platform::SystemTool::PackageInstaller);
    request.packagePath = packagePath;
    if (const char* home = std::getenv("HOME"))
        request.home = home;
    std::string wire;
    return request.ToWire(wire);
}

Result RunPackage(const std::string& packagePath, bool silent)
{
    VELMORA_LOG(kInstall, LogLevel::Info, "Open" << (silent ? " silent" : "") << " installer " << packagePath);
    if (!silent)
    {
        // Whatever the user then does in the installer, opening it is all that can be done
        // here; but when even that failed, nothing was installed.
        const int status = RunProgram(Platform::GetSystemToolPath(Platform::SystemTool::Open), {"-W", packagePath});
        if (status != 0)
            return InstallFailure("Could not open ", packagePath, " for the user (returned ", status, ")");
        return Result::Success();
    }
    IPC::InstallRequest request;
    if (!ComposeSilentInstallRequest(packagePath, request))
        return InstallFailure("The package path ", packagePath,
                              " holds a character the installer's command line cannot carry");
    return RunPrivilegedCommand(request);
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

bool InstallThread::PushInstaller(Installer* installer, std::shared_ptr<const WakeUp> wakeUp)
{
    if (!installer)
        return false;
    std::lock_guard<std::mutex> lock(m_idleLock);
    if (!m_pending.push(installer))
    {
        VELMORA_LOG(kInstall, LogLevel::Error,
                    "Installer command for " << installer->installerPath << " failed to be pushed in the queue.");
        return false;
    }
    m_wakeUp = std::move(wakeUp);
    m_idle.notify_all();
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
        std::shared_ptr<const WakeUp> wakeUp;
        {
            // Woken by a push or the stop request: a record is taken the moment it comes.
            std::unique_lock<std::mutex> lock(m_idleLock);
            m_idle.wait(lock, [this] { return m_stop.load() || m_pending.read_available() > 0; });
            if (!m_pending.pop(installer))
                continue;
            wakeUp = m_wakeUp;
        }
        if (!installer)
            continue;
        if (installer->status == ProductStatus::InstallInProgress)
            Install(*installer);
        // A full ring drops the record; the engine then never sees it again.
        m_finished.push(installer);
        if (wakeUp)
            (*wakeUp)();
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
        outcome = InstallFailure("Failed to run installer: ", error.what());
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
        return InstallFailure(fs::path(installer.installerPath), " does not exist");
    }

    const std::string type = GetInstallerType(installer.installerPath);
    if (type == ".zip")
    {
        const std::string destination = installer.destinationDirectory.empty() ? DirectoryPart(installer.installerPath)
                                                                               : installer.destinationDirectory;
        const Result unpacked = UnpackArchive(installer.installerPath, destination);
        if (unpacked)
            VELMORA_LOG(kInstall, LogLevel::Info, "Unpacked " << installer.installerPath << " into " << destination);
        else
            VELMORA_LOG(kInstall, LogLevel::Error, "Error during install of " << installer.installerPath);
        installer.status = unpacked ? ProductStatus::InstallComplete : ProductStatus::Error;
        return unpacked;
    }

    std::string mountPoint;
    Result outcome = Result::Success();
    try
    {
        outcome =
            LocateAndRunPackage(installer.installerPath, type, installer.silent, installer.productKey.sku, mountPoint);
    }
    catch (...)
    {
        UnmountIfMounted(mountPoint);
        throw;
    }
    installer.status = outcome ? ProductStatus::InstallComplete : ProductStatus::Error;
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
            return InstallFailure("Component ", component.downloadUrl, " is ", ProductStatusText(status),
                                  ": installing the others would update the product only in part");
        }
    }
    if (!anyDownloaded)
    {
        installer.status = ProductStatus::Error;
        return InstallFailure("No component of ", installer.installerPath,
                              " was downloaded: there is nothing to install");
    }
    for (InstallerComponent& component : installer.components)
    {
        if (component.status != ProductStatus::InstallerAvailable)
            continue;
        VELMORA_LOG(kInstall, LogLevel::Info, "Run " << component.filePath << " " << installer.launchArguments);
        if (!Exists(component.filePath))
        {
            installer.status = ProductStatus::UpdateNeeded;
            return InstallFailure(fs::path(component.filePath), " does not exist");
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
        Result outcome = Result::Success();
        try
        {
            outcome =
                LocateAndRunPackage(component.filePath, type, installer.silent, installer.productKey.sku, mountPoint);
        }
        catch (...)
        {
            UnmountIfMounted(mountPoint);
            throw;
        }
        if (outcome)
            component.status = ProductStatus::InstallComplete;
        else
            installer.status = ProductStatus::Error;
        UnmountIfMounted(mountPoint);
        if (!outcome)
            return outcome;
    }
    installer.status = ProductStatus::InstallComplete;
    return Result::Success();
}

} // namespace Velmora::UpdateManager
