// Downloads and installs: the operations that move a product from "update needed" to
// "install complete", and the periodic step that turns downloader and install-thread
// progress into statuses and events.
#include "engine/UpdateManager.h"

#include "engine/SeedCache.h"
#include "net/BackgroundDownloader.h"
#include "CLog.h"
#include "records/DownloadConfirmation.h"
#include "install/InstallThread.h"
#include "VersionNumber.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cassert>

namespace Velmora::UpdateManager
{

namespace fs = boost::filesystem;

namespace
{

const char* const LogCategory = "update_manager";

std::string Describe(const ProductDescription& description)
{
    return description.name + " (" + description.type + "/" + description.sku + ")";
}

// Removes a downloaded file; a missing one is fine. False (logged) when it stays.
bool RemoveDownloadedFile(const std::string& path)
{
    // GetInstallerPath gives an empty path for a URL without a usable file name; there is nothing
    // to delete then, which counts as success.
    if (path.empty())
        return true;
    boost::system::error_code error;
    // With an error code, Boost's remove returns false for a missing file but sets no error, so a
    // real failure is what reaches the log.
    fs::remove(path, error);
    if (error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, " Could not delete '" << path << "': " << error.message());
        return false;
    }
    return true;
}

// The checksum a file of the record's download is published with; empty when there is none.
std::string PublishedChecksum(const ProductData& record, const std::string& url)
{
    if (url == record.installer.installerUrl)
        return record.description.checksum;
    for (const ComponentDescription& component : record.description.components)
    {
        if (component.permalink == url)
            return component.checksum;
    }
    // A URL that is neither the installer's nor a component's has no checksum, and
    // RemoveUncheckableFiles then deletes its file rather than let it be resumed.
    return std::string();
}

// Keeps the files a new transfer can resume and verify; removes the others and every
// confirmation. False (logged) when something stays that should have gone.
bool RemoveUncheckableFiles(const ProductData& record)
{
    const Installer& installer = record.installer;
    bool removed = true;
    const auto restart = [&](const std::string& url, const std::string& path) {
        if (path.empty())
            return;
        // The deletion is the left operand of &&, so it runs even after an earlier one failed. The
        // other way round, the first failure would leave the remaining files in place.
        if (PublishedChecksum(record, url).empty())
            removed = RemoveDownloadedFile(path) && removed;
        removed = RemoveDownloadedFile(ConfirmPathFor(path)) && removed;
    };
    for (const InstallerComponent& component : installer.components)
        restart(component.downloadUrl, component.filePath);
    restart(installer.installerUrl, installer.installerPath);
    return removed;
}

// Bytes of the record's files that a new attempt would keep rather than fetch again.
std::int64_t KeptDownloadBytes(const ProductData& record)
{
    // Sizes go through KeptOnResume because a resume fetches a file's tail again, so raw sizes
    // would overstate the gain. A missing or unreadable file adds nothing.
    const Installer& installer = record.installer;
    std::int64_t kept = 0;
    const auto add = [&kept](const std::string& path) {
        boost::system::error_code error;
        const std::uintmax_t size = path.empty() ? 0 : fs::file_size(path, error);
        if (!path.empty() && !error)
            kept += BackgroundDownloader::KeptOnResume(static_cast<std::int64_t>(size));
    };
    if (installer.IsComponentMode())
    {
        for (const InstallerComponent& component : installer.components)
        {
            // An up-to-date component takes no part in the download, so a leftover file of it must
            // not pass for progress.
            if (component.status.load() != ProductStatus::UpToDate)
                add(component.filePath);
        }
    }
    else
    {
        add(installer.installerPath);
    }
    return kept;
}

} // namespace

// False as well for a product without an entry, which is the case before its first launch and
// after a cancellation.
bool UpdateManager::LastDownloadAttemptProgressed(const ProductKey& key) const
{
    auto found = m_downloadAttempts.find(key);
    return found != m_downloadAttempts.end() && found->second.progressed;
}

// Compares with the best attempt so far, not with the previous one. With a mark of 500 bytes, an
// attempt that keeps 800 has progressed and raises the mark to 800; another that keeps 800 has
// not, because the comparison is strict.
void UpdateManager::NoteDownloadAttemptEnd(const ProductKey& key, const ProductData& record)
{
    const std::int64_t kept = KeptDownloadBytes(record);
    DownloadAttempts& attempts = m_downloadAttempts.emplace(key, DownloadAttempts{0, false}).first->second;
    // Has to be worked out before mostKept is raised, or no attempt could exceed the mark.
    attempts.progressed = kept > attempts.mostKept;
    attempts.mostKept = std::max(attempts.mostKept, kept);
}

// Weighs components by size. With sizes 100 and 300, and index 1 half done, done is 100 + 150 and
// the result 250 / 400 = 0.625. A negative index names no component, so the downloader's own
// fraction is returned as it is.
double UpdateManager::GetDownloadProgress(const ProductData& record)
{
    if (!record.downloader)
        return 0.0;
    const BackgroundDownloader& downloader = *record.downloader;
    const int index = downloader.GetCurrentIndex();
    const double progress = downloader.GetProgress();
    if (index < 0)
        return progress;
    // The component list is only replaced by the message thread, which is the caller here.
    const std::vector<BackgroundDownloader::Data>& components = downloader.GetComponents();
    const std::uint64_t total = downloader.GetComponentsTotal();
    if (total == 0)
        return 0.0;
    double done = 0.0;
    for (int i = 0; i < index && i < static_cast<int>(components.size()); ++i)
        done += static_cast<double>(components[i].size);
    if (index < static_cast<int>(components.size()))
        done += static_cast<double>(components[index].size) * progress;
    return done / static_cast<double>(total);
}

// The engine's own folder is checked through the member, which later steps use again; another
// folder gets a temporary object that ends with the call.
Result UpdateManager::EnsureDownloadDirectory(const std::string& directory)
{
    if (directory == GetWorkingDirectory())
        return m_workingDirectory.Use(WorkingDirectory::WhenMissing::Create);
    return PrepareWorkingDirectory(directory);
}

Result UpdateManager::PrepareWorkingDirectory(const std::string& directory)
{
    WorkingDirectory folder(directory);
    return folder.Use(WorkingDirectory::WhenMissing::Create);
}

// Turns an exception into a failed Result, so the caller learns of it in the same way as of a
// refusal. The record's status may have been decided anew by then.
Result UpdateManager::LaunchDownload(const ProductKey& key, bool restart)
{
    assert(OnEngineThread());
    try
    {
        return LaunchDownloadUnguarded(key, restart);
    }
    catch (const std::exception& error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, " Launching download for " << key.sku << " failed: " << error.what());
        return Result::Failure(error.what());
    }
}

// Works in a fixed order: refuse a record the install thread has, decide the status from the
// files, clear what must not be resumed, check that there is something to fetch, prepare the
// folder, start the downloader. DownloadInProgress is set last, so an early return does not leave
// Update waiting for a transfer that was not started.
Result UpdateManager::LaunchDownloadUnguarded(const ProductKey& key, bool restart)
{
    auto found = m_products.find(key);
    if (found == m_products.end())
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Could not find product info for " << key.sku << " while launching download");
        return Result::Failure("product " + key.sku + " is not in the product table");
    }
    ProductData& record = found->second;
    Installer& installer = record.installer;
    const ProductDescription& description = record.description;

    if (WithInstallThread(key))
    {
        VELMORA_LOG(LogCategory, LogLevel::Warning,
                    " Attempt to launch download for " << Describe(description) << " while it is being installed");
        return Result::Failure("product " + key.sku + " is being installed");
    }

    // The status decision turns a failed download into a paused one; a failed file must not be
    // resumed (its last bytes would fail the checks again), so remember the failure first.
    const bool failedBefore = installer.status.load() == ProductStatus::DownloadError;
    RunUpdateStatus(record);
    const bool componentMode = installer.IsComponentMode();

    if (failedBefore || installer.status.load() == ProductStatus::DownloadError)
    {
        // Takes the partial files and their confirmations away, so that the new transfer starts
        // from nothing. If one of them stayed, the launch could pick up the bytes that failed
        // before, hence the refusal.
        if (!CancelProductDownloadUnguarded(key))
            return Result::Failure("cannot remove the failed download of " + key.sku + " from " +
                                   GetWorkingDirectory());
    }
    else if (restart)
    {
        // Files left by an earlier run are resumed when their bytes can be checked: the MD5
        // and the size decide at the end, and a resumed file that fails them is fetched once
        // more from the start. Confirmations go, since the files are checked again.
        if (!StopProductDownload(key) || !RemoveUncheckableFiles(record))
            return Result::Failure("cannot clear the earlier download of " + key.sku + " from " +
                                   GetWorkingDirectory());
        // The confirmations counted in the earlier decision are gone now, so that decision no
        // longer holds.
        RunUpdateStatus(record);
    }

    // A restart skips this gate, so a product whose installer is already there can be fetched
    // again on request.
    if (!restart)
    {
        switch (installer.status.load())
        {
        case ProductStatus::UpdateNeeded:
        case ProductStatus::WaitingForOtherDownloads:
        case ProductStatus::DownloadPaused:
        case ProductStatus::DownloadInterrupted:
        case ProductStatus::DownloadError:
            break;
        default:
            VELMORA_LOG(LogCategory, LogLevel::Warning,
                        " Attempt to launch download for " << Describe(description) << " but status is "
                                                           << ProductStatusText(installer.status));
            return Result::Failure("product " + key.sku + " has nothing to download (" +
                                   ProductStatusText(installer.status) + ")");
        }
    }

    std::vector<BackgroundDownloader::Data> componentData;
    if (componentMode)
    {
        // Rebuilds the list, so the installed hashes are those on disk now and not those of the
        // last refresh.
        ReadComponentInfo(record);
        // downloadedSize is one total for the product and is handed out in list order, capped at a
        // component's size. With 250 bytes and sizes of 100, 200 and 50, the components get 100,
        // 150 and 0.
        std::int64_t remainder = installer.downloadedSize;
        for (const InstallerComponent& component : installer.components)
        {
            if (component.status.load() == ProductStatus::UpToDate)
                continue;
            auto match = std::find_if(
                description.components.begin(), description.components.end(),
                [&](const ComponentDescription& candidate) { return candidate.permalink == component.downloadUrl; });
            if (match == description.components.end())
                continue;
            // A component without a file name is left out and the others go ahead; the launch
            // fails when nothing is left in the list.
            if (component.filePath.empty())
            {
                VELMORA_LOG(LogCategory, LogLevel::Error,
                            " No usable file name in component URL '" << component.downloadUrl << "' of "
                                                                      << Describe(description));
                continue;
            }
            const std::int64_t size = static_cast<std::int64_t>(match->size);
            BackgroundDownloader::Data data;
            data.url = component.downloadUrl;
            data.path = component.filePath;
            data.checksum = match->checksum;
            data.size = size;
            data.name = match->hash;
            data.signature = match->signature;
            data.sku = key.sku;
            data.component = match->kind;
            data.version = match->hash;
            data.trustedKeys = GetReleaseKeys();
            data.downloaded = std::max<std::int64_t>(0, std::min(size, remainder));
            remainder = std::max<std::int64_t>(0, remainder - size);
            componentData.push_back(data);
        }
        // Nothing would run and the status would stay "download in progress" for ever.
        if (componentData.empty())
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        " Could not launch download for " << Describe(description) << ": no component to download");
            return Result::Failure("product " + key.sku + " has no component to download");
        }
    }
    else if (installer.installerPath.empty())
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    " Could not launch download for " << Describe(description) << ": no usable file name in '"
                                                      << installer.installerUrl << "'");
        return Result::Failure("no usable file name in the installer URL '" + installer.installerUrl + "'");
    }

    // In component mode the product's own URL may lack a file name. The working directory is then
    // the one to check, since GetInstallerPath places the component files there.
    const std::string directory = installer.installerPath.empty()
                                      ? GetWorkingDirectory()
                                      : fs::path(installer.installerPath).parent_path().string();
    // Settled before the launch, so that an unusable folder is reported to the caller with its
    // reason instead of surfacing later as a failed transfer.
    if (Result usable = EnsureDownloadDirectory(directory); !usable)
        return usable;

    VELMORA_LOG(LogCategory, LogLevel::Info, " Launch download for " << Describe(description));
    // The first launch sets the mark that later attempts must pass to count as progress.
    auto attempts = m_downloadAttempts.emplace(key, DownloadAttempts{KeptDownloadBytes(record), false}).first;
    // emplace leaves an existing mark alone, so progressed is reset here for the new attempt. An
    // attempt that ends in DownloadState::Error does not pass through NoteDownloadAttemptEnd and
    // so counts as no progress.
    attempts->second.progressed = false;

    // Given to the downloader before the start, because a transfer can end quickly on its own
    // thread and has to find the wake-up in place.
    record.downloader->SetWakeUp(m_wakeUp);
    if (componentMode)
    {
        record.downloader->StartComponentDownloads(componentData);
    }
    else
    {
        BackgroundDownloader::Data data;
        data.url = installer.installerUrl;
        data.path = installer.installerPath;
        data.checksum = description.checksum;
        data.signature = description.signature;
        data.sku = key.sku;
        data.version = description.latestVersion;
        data.lastInstalledVersion = SeedCache::LastInstalledVersion(key.sku);
        data.trustedKeys = GetReleaseKeys();
        data.size = static_cast<std::int64_t>(description.size);
        data.downloaded = installer.downloadedSize;
        data.chunksUrl = description.chunksUrl;
        data.chunksSize = description.chunksSize;
        data.chunksSha256 = description.chunksSha256;
        // The seed is the installer that ProcessCompletedInstalls gave to SeedCache after an
        // earlier install of this product. Component downloads are started without one.
        data.seedPath = SeedCache::ExistingSeed(key.sku);
        data.seedChunksPath = SeedCache::ExistingChunkList(key.sku);
        data.keepChunkIndex = SeedCache::IsKeepingEnabled();
        record.downloader->StartDownload(data, DownloadScope::SingleFile);
    }

    // A reason left by an earlier attempt must not be read as belonging to this one.
    installer.failureReason.clear();
    installer.status = ProductStatus::DownloadInProgress;
    return Result::Success();
}

// Asks the downloader to stop and waits until it has ended, which cancellation and restart rely on
// before they touch the files. True means that the product is known, not that a transfer was
// running.
bool UpdateManager::StopProductDownload(const ProductKey& key)
{
    assert(OnEngineThread());
    auto found = m_products.find(key);
    if (found == m_products.end())
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Could not find product info for " << key.sku << " while stopping download");
        return false;
    }
    ProductData& record = found->second;
    VELMORA_LOG(LogCategory, LogLevel::Info, "Stop download for " << record.description.name << " (" << key.sku << ")");
    // A running download keeps its status: the downloader reports the stop at the next step.
    if (!WithInstallThread(key) && record.installer.status.load() == ProductStatus::DownloadInterrupted)
        record.installer.status = ProductStatus::DownloadPaused;
    if (record.downloader)
        record.downloader->StopDownload(StopMode::WaitUntilEnded);
    return true;
}

bool UpdateManager::CancelProductDownload(const ProductKey& key)
{
    assert(OnEngineThread());
    try
    {
        return CancelProductDownloadUnguarded(key);
    }
    catch (const std::exception& error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    " Cancelling download for " << key.sku << " failed: " << error.what());
        return false;
    }
}

// Stops the transfer, deletes its files and confirmations and decides the status again. False can
// mean an unknown product, one being installed, an unusable folder or a file that could not be
// deleted.
bool UpdateManager::CancelProductDownloadUnguarded(const ProductKey& key)
{
    // Stopping comes first, since a transfer still running could write to a file after its
    // deletion. Success also shows that the key is in the table, so the lookup that follows is not
    // tested.
    if (!StopProductDownload(key))
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Could not cancel download for " << key.sku << ": product info not found");
        return false;
    }
    ProductData& record = m_products.find(key)->second;
    Installer& installer = record.installer;
    // Refused, not failed: the caller asked too early, and the result says so.
    if (WithInstallThread(key))
    {
        VELMORA_LOG(LogCategory, LogLevel::Warning,
                    "Could not cancel download for " << key.sku << ": its installer is being installed");
        return false;
    }

    // The names come from the server: they are only deleted in the folder that was checked.
    if (!m_workingDirectory.Use(WorkingDirectory::WhenMissing::Skip))
        return false;
    // What an attempt gained is gone with the files.
    m_downloadAttempts.erase(key);
    bool removed = true;
    for (const InstallerComponent& component : installer.components)
    {
        if (component.filePath.empty())
            continue;
        removed = RemoveDownloadedFile(component.filePath) && removed;
        removed = RemoveDownloadedFile(ConfirmPathFor(component.filePath)) && removed;
    }
    if (!installer.installerPath.empty())
    {
        removed = RemoveDownloadedFile(installer.installerPath) && removed;
        removed = RemoveDownloadedFile(ConfirmPathFor(installer.installerPath)) && removed;
    }
    // Runs even when a deletion failed: the status then follows from whatever files are really
    // left.
    RunUpdateStatus(record);
    return removed;
}

// Starts nothing itself: it marks the record InstallerStart, and UpdateRecord hands it to the
// install thread at the next step. Success therefore means that the request was accepted; the
// outcome is published by ProcessCompletedInstalls.
Result UpdateManager::LaunchInstall(const ProductKey& key, bool silent, const std::string& launchArguments,
                                    const std::string& destinationDirectory)
{
    assert(OnEngineThread());
    auto found = m_products.find(key);
    if (found == m_products.end())
    {
        VELMORA_LOG(LogCategory, LogLevel::Warning,
                    "Could not find product info for " << key.sku << " while launching install");
        return Result::Failure("product " + key.sku + " is not in the product table");
    }
    ProductData& record = found->second;
    Installer& installer = record.installer;
    if (WithInstallThread(key))
    {
        VELMORA_LOG(LogCategory, LogLevel::Warning,
                    "Attempt to launch installer for " << record.description.name << " (" << key.sku
                                                       << ") while it is being installed");
        return Result::Failure("product " + key.sku + " is being installed");
    }
    // This also turns away a second request made before the next step, because the first one has
    // already moved the status on to InstallerStart.
    if (installer.status.load() != ProductStatus::InstallerAvailable)
    {
        VELMORA_LOG(LogCategory, LogLevel::Warning,
                    "Attempt to launch installer for " << record.description.name << " (" << key.sku
                                                       << ") but installer is not available.");
        return Result::Failure("the installer of " + key.sku + " is not available");
    }
    // The install takes the form the download was made in, whatever silent says now.
    installer.KeepComponentMode();
    // The worker is given a pointer to this installer, not a copy, so these fields must be
    // complete before the status lets a step hand it over.
    installer.silent = silent;
    installer.launchArguments = launchArguments;
    installer.destinationDirectory =
        destinationDirectory.empty() ? record.description.installDirectory : destinationDirectory;
    // The install itself starts at the next engine step, which the wake-up asks for now.
    installer.status = ProductStatus::InstallerStart;
    if (m_wakeUp)
        (*m_wakeUp)();
    return Result::Success();
}

void UpdateManager::SetWakeUp(std::shared_ptr<WakeUp> wakeUp)
{
    assert(OnEngineThread());
    m_wakeUp = std::move(wakeUp);
}

// The try sits inside the loop, so an exception in one product does not cost the others their
// step. The loop walks the live table; std::map keeps its iterators valid when a listener's call
// adds a product.
void UpdateManager::Update()
{
    assert(OnEngineThread());
    for (auto& [key, record] : m_products)
    {
        try
        {
            UpdateRecord(key, record);
        }
        catch (const std::exception& error)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error, " Update of " << key.sku << " failed: " << error.what());
        }
    }
}

// Advances one product by one step: an ended download to its result, a requested install to the
// install thread. The status on entry is kept in previous, and the comparison at the end logs and
// announces a change, so most branches merely set the status.
void UpdateManager::UpdateRecord(const ProductKey& key, ProductData& record)
{
    // A record with the worker is the worker's: what it makes of it comes back through the
    // finished queue, where ProcessCompletedInstalls settles and announces it.
    if (WithInstallThread(key))
        return;
    Installer& installer = record.installer;
    const ProductStatus previous = installer.status.load();

    switch (previous)
    {
    case ProductStatus::DownloadInProgress:
        // Idle and Running leave the status alone. The other states move it away from
        // DownloadInProgress, so the end of a transfer is taken up once and not again at the next
        // step.
        switch (record.downloader->GetState())
        {
        case DownloadState::Idle:
        case DownloadState::Running:
            break;
        // A resumable end keeps the downloader's reason and becomes interrupted, while a stop
        // becomes paused without one. Both measure the bytes kept, which
        // LastDownloadAttemptProgressed reports on.
        case DownloadState::Resumable:
            NoteDownloadAttemptEnd(key, record);
            installer.failureReason = record.downloader->GetFailureReason();
            installer.status = ProductStatus::DownloadInterrupted;
            break;
        case DownloadState::Stopped:
            NoteDownloadAttemptEnd(key, record);
            installer.status = ProductStatus::DownloadPaused;
            break;
        case DownloadState::Finished:
            FinishDownload(key, record);
            break;
        case DownloadState::Error:
            installer.failureReason = record.downloader->GetFailureReason();
            installer.status = ProductStatus::DownloadError;
            break;
        }
        break;
    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
    case ProductStatus::InstallerAvailable:
        // Files that appear or vanish are noticed at once.
        RunUpdateStatus(record);
        break;
    case ProductStatus::InstallerStart:
        if (!m_workingDirectory.Use(WorkingDirectory::WhenMissing::Skip))
        {
            installer.status = ProductStatus::Error;
            break;
        }
        // Tested before the status changes, so that listeners are not told of an install the queue
        // has no place for. RunUpdateStatus takes the record back from InstallerStart to what its
        // files support.
        if (!InstallThread::Instance().HasRoom())
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "The install queue is full: the installer of " << key.sku << " stays available");
            RunUpdateStatus(record);
            break;
        }
        // Written before the push, because the status is the worker's to write once it has the
        // pointer; a later assignment could overwrite its result.
        installer.status = ProductStatus::InstallInProgress;
        // Announced before the hand-over: once the worker has the record, a listener reading it
        // could see the worker's own statuses before the outcome is settled.
        LogStatusSwitch(key, previous, ProductStatus::InstallInProgress);
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
        // The engine is the ring's one producer, so the room checked is still there.
        if (InstallThread::Instance().PushInstaller(&installer, m_wakeUp))
        {
            // The version is noted now because a refresh from the server can change latestVersion
            // while the worker runs, and TakeAsInstalled needs the release that was really
            // installed.
            m_withInstallThread.emplace(key, record.description.latestVersion);
            // Leaves past the comparison below: this change has been announced, and the status may
            // already hold something the worker wrote.
            return;
        }
        // The push was refused after InstallInProgress had been announced. The status is decided
        // from the files again, and the comparison below tells listeners when it differs from
        // InstallerStart.
        RunUpdateStatus(record);
        break;
    case ProductStatus::InstallComplete:
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
        break;
    default:
        break;
    }

    const ProductStatus current = installer.status.load();
    if (current != previous)
    {
        LogStatusSwitch(key, previous, current);
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
    }
}

void UpdateManager::LogStatusSwitch(const ProductKey& key, ProductStatus from, ProductStatus to)
{
    VELMORA_LOG(LogCategory, LogLevel::Info,
                "State for product " << key.sku << " (" << key.type << ") switch from " << ProductStatusText(from)
                                     << " to " << ProductStatusText(to));
}

// Writes confirmations with the checksums the downloader reports, then marks the installer
// available. Later status decisions go by these files, so a finished transfer without its
// confirmation counts as partial.
void UpdateManager::FinishDownload(const ProductKey& key, ProductData& record)
{
    Installer& installer = record.installer;
    const BackgroundDownloader& downloader = *record.downloader;
    // The folder may have changed during a long transfer, so it is checked again. A missing one is
    // not created, as a new folder would not contain the downloaded files.
    if (Result usable = m_workingDirectory.Use(WorkingDirectory::WhenMissing::Skip); !usable)
    {
        installer.failureReason = std::move(usable.reason);
        installer.status = ProductStatus::DownloadError;
        return;
    }
    if (installer.IsComponentMode())
    {
        std::size_t index = 0;
        for (InstallerComponent& component : installer.components)
        {
            if (component.status.load() != ProductStatus::UpdateNeeded)
                continue;
            WriteConfirmFile(installer, downloader.GetComponentChecksum(index), downloader.GetComponentExtension(index),
                             component.filePath);
            component.status = ProductStatus::InstallerAvailable;
            ++index;
        }
    }
    else
    {
        // A confirmation that cannot be written leaves the download partial; the next step's
        // status decision then sees it as paused and it can be resumed.
        WriteConfirmFile(installer, downloader.GetChecksum(), downloader.GetExtension());
    }
    // Must precede the refresh: RefreshInstallers leaves URL and path alone while the status is
    // DownloadInProgress, so the record would stay on the old release.
    installer.status = ProductStatus::InstallerAvailable;
    // The server published something newer while this one was downloading.
    if (record.description.permalink != installer.installerUrl)
        RefreshProduct(key);
}

// Raises the local version but does not lower it: 1.4 replaces 1.3, while 1.3 after 1.4, or the
// same version again, changes nothing.
void UpdateManager::TakeAsInstalled(ProductData& record, const std::string& installedVersion)
{
    std::string& localVersion = record.description.localVersion;
    if (ToVersionNumber(installedVersion) <= ToVersionNumber(localVersion))
        return;
    VELMORA_LOG(LogCategory, LogLevel::Info,
                "Product " << record.description.sku << " now has version " << installedVersion << " (was "
                           << (localVersion.empty() ? "none" : localVersion) << ")");
    localVersion = installedVersion;
}

ProductStatus UpdateManager::SettleInstallStatus(ProductStatus returned)
{
    return returned == ProductStatus::InstallComplete ? ProductStatus::InstallComplete : ProductStatus::Error;
}

// Empties the finished queue. A record has its mark lifted and its status settled, its version and
// seed are kept after a complete install, listeners are told, and then it is refreshed. The
// refresh follows the event because it decides the status anew and could replace InstallComplete
// before a listener had seen it.
void UpdateManager::ProcessCompletedInstalls()
{
    assert(OnEngineThread());
    // Nothing of ours can be in the finished queue; do not start the worker for nothing.
    if (m_withInstallThread.empty())
        return;
    try
    {
        InstallThread& thread = InstallThread::Instance();
        while (thread.HasFinishedInstallers())
        {
            Installer* installer = thread.PopFinishedInstaller();
            if (!installer)
                return;
            const ProductKey key = installer->productKey;
            auto found = m_products.find(key);
            if (found == m_products.end())
            {
                VELMORA_LOG(LogCategory, LogLevel::Error,
                            " Could not find product information for " << key.sku << " to process completed installer");
                return;
            }
            // Only records this engine handed over come back to it.
            auto handedOver = m_withInstallThread.find(key);
            assert(handedOver != m_withInstallThread.end() && &found->second.installer == installer);
            // Copied before the erase, which destroys the string in the map.
            const std::string installedVersion = handedOver->second;
            // From here on the record is the engine's again. This has to happen before the event
            // and the refresh: with the mark in place ReportedStatus would still give
            // InstallInProgress and RefreshInstallers would skip the record.
            m_withInstallThread.erase(handedOver);
            ProductData& record = found->second;
            VELMORA_LOG(LogCategory, LogLevel::Info,
                        "Installation of " << record.description.name << record.installer.installerPath
                                           << " complete with status " << ProductStatusText(record.installer.status));
            const ProductStatus returned = record.installer.status.load();
            const ProductStatus settled = SettleInstallStatus(returned);
            if (settled != returned)
            {
                VELMORA_LOG(LogCategory, LogLevel::Error,
                            "Install of " << key.sku << " came back as " << ProductStatusText(returned)
                                          << ": taken as failed");
                record.installer.status = settled;
            }
            if (settled == ProductStatus::InstallComplete)
            {
                // Comes before the refresh, whose status decision is given the local and the
                // latest version; with the old local version the release just installed would look
                // like one still to be installed.
                TakeAsInstalled(record, installedVersion);
                SeedCache::KeepInstalledVersion(key.sku, installedVersion);
                // The installer is the next update's seed.
                if (!record.installer.IsComponentMode())
                    SeedCache::KeepInstalled(key.sku, record.installer.installerPath,
                                             record.downloader->GetChunkIndex());
            }

            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});

            // Looked up again because the listeners have run in between and may have called back
            // into the engine.
            found = m_products.find(key);
            if (found == m_products.end())
            {
                VELMORA_LOG(LogCategory, LogLevel::Error, "Product '" << key.sku << "' disapeared after install.");
                continue;
            }
            // Only what is on disk: the listeners may act on "install complete" at once (the
            // updater relaunches the product), and a server query here would hold them up.
            RefreshInstallers(found, std::next(found));
            const bool success = found->second.installer.status.load() == ProductStatus::UpToDate;
            VELMORA_LOG(LogCategory, LogLevel::Notice,
                        "Install of product '" << key.type << "/" << key.sku << "' "
                                               << (success ? "succeeded" : "failed or was cancelled"));
        }
    }
    catch (const std::exception& error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, " Processing completed installs failed: " << error.what());
    }
}

} // namespace Velmora::UpdateManager
