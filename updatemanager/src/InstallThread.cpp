#include "InstallThread.h"

#include "CLog.h"
#include "DiskImage.h"
#include "Installer.h"
#include "PrivilegedHelper.h"
#include "SystemTools.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipArchive.h>
#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* kInstall = "install";
constexpr auto kIdlePause = std::chrono::milliseconds(500);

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

// Checks every entry before anything is written, so a refused archive leaves no trace.
bool IsSafeArchive(std::istream& in, const fs::path& canonicalRoot)
{
    const Poco::Zip::ZipArchive archive(in);
    // POCO reads a file that is no zip at all as an archive without entries; installing
    // nothing must not count as a complete install.
    if (archive.headerBegin() == archive.headerEnd())
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "The archive holds no entries");
        return false;
    }
    bool contained = true;
    auto check = [&](const std::string& name) {
        if (!IsContainedEntryName(name) || !StaysInside(canonicalRoot, name))
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Archive entry " << fs::path(name) << " would land outside " << canonicalRoot);
            contained = false;
        }
    };
    // The decompressor goes by the local headers; the central directory may name entries
    // differently, so both are checked.
    for (auto header = archive.headerBegin(); header != archive.headerEnd(); ++header)
        check(header->second.getFileName());
    for (auto info = archive.fileInfoBegin(); info != archive.fileInfoEnd(); ++info)
        check(info->second.getFileName());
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
        if (!IsContainedEntryName(name))
            escaped = true;
    }

    bool escaped = false;
};

// Where an archive is unpacked when the record names no destination: beside it.
std::string DirectoryPart(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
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

bool UnpackArchive(const std::string& archivePath, const std::string& destination)
{
    try
    {
        // One open file for the check and the extraction, so what is checked is what is
        // extracted even if the path is replaced meanwhile.
        std::ifstream in(archivePath, std::ios::binary);
        if (!in)
            return false;
        const fs::path root = fs::weakly_canonical(fs::path(destination));
        if (!IsSafeArchive(in, root))
            return false;
        in.clear();
        in.seekg(0);
        if (!in)
            return false;
        Poco::Zip::Decompress decompress(in, Poco::Path::forDirectory(root.string()), false, false);
        UnpackErrors errors;
        decompress.EError += Poco::delegate(&errors, &UnpackErrors::OnError);
        decompress.decompressAllFiles();
        decompress.EError -= Poco::delegate(&errors, &UnpackErrors::OnError);
        return !errors.escaped;
    }
    catch (const Poco::Exception& error)
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "Cannot unpack " << fs::path(archivePath) << ": " << error.displayText());
    }
    catch (const std::exception& error)
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "Cannot unpack " << fs::path(archivePath) << ": " << error.what());
    }
    return false;
}

bool ComposeSilentInstallCommand(const std::string& packagePath, std::string& commandLine)
{
    commandLine.clear();
    const std::string installer =
        Platform::GetSystemToolPath(Platform::SystemTool::PackageInstaller);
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
    try
    {
        if (installer.IsComponentMode())
            InstallComponents(installer);
        else
            InstallWhole(installer);
    }
    catch (const fs::filesystem_error& error)
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "Failed to run installer: " << error.what());
    }
    catch (const std::exception& error)
    {
        // Nothing may end the worker: the record goes back as it stands.
        VELMORA_LOG(kInstall, LogLevel::Error, "Failed to run installer: " << error.what());
    }
}

void InstallThread::InstallWhole(Installer& installer)
{
    installer.progress = -1.0;
    VELMORA_LOG(kInstall, LogLevel::Info, "Run " << installer.installerPath << " " << installer.launchArguments);
    if (!Exists(installer.installerPath))
    {
        VELMORA_LOG(kInstall, LogLevel::Error, fs::path(installer.installerPath) << " does not exist");
        installer.status = ProductStatus::UpdateNeeded;
        return;
    }

    const std::string type = GetInstallerType(installer.installerPath);
    if (type == ".zip")
    {
        const std::string destination = installer.destinationDirectory.empty()
                                            ? DirectoryPart(installer.installerPath)
                                            : installer.destinationDirectory;
        installer.status = UnpackArchive(installer.installerPath, destination) ? ProductStatus::InstallComplete
                                                                               : ProductStatus::Error;
        return;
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
    if (installed)
    {
        installer.status = ProductStatus::InstallComplete;
    }
    else
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "Error during install of " << installer.installerPath);
        installer.status = ProductStatus::Error;
    }
    UnmountIfMounted(mountPoint);
}

void InstallThread::InstallComponents(Installer& installer)
{
    installer.progress = -1.0;
    for (InstallerComponent& component : installer.components)
    {
        if (component.status != ProductStatus::InstallerAvailable)
            continue;
        VELMORA_LOG(kInstall, LogLevel::Info, "Run " << component.filePath << " " << installer.launchArguments);
        if (!Exists(component.filePath))
        {
            VELMORA_LOG(kInstall, LogLevel::Error, fs::path(component.filePath) << " does not exist");
            installer.status = ProductStatus::UpdateNeeded;
            return;
        }

        const std::string type = GetInstallerType(component.filePath);
        if (type == ".zip")
        {
            const std::string destination = installer.destinationDirectory.empty()
                                                ? DirectoryPart(component.filePath)
                                                : installer.destinationDirectory;
            if (!UnpackArchive(component.filePath, destination))
            {
                component.status = ProductStatus::Error;
                installer.status = ProductStatus::Error;
                return;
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
        if (installed)
            component.status = ProductStatus::InstallComplete;
        else
        {
            VELMORA_LOG(kInstall, LogLevel::Error, "Error during install of " << component.filePath);
            installer.status = ProductStatus::Error;
        }
        UnmountIfMounted(mountPoint);
        if (!installed)
            return;
    }
    installer.status = ProductStatus::InstallComplete;
}

} // namespace Velmora::UpdateManager
