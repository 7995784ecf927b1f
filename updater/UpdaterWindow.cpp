#include "UpdaterWindow.h"

#include "CLog.h"
#include "net/HiddenText.h"
#include "records/ProductInfo.h"
#include "records/ProductStatus.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace Velmora::Updater
{

using UpdateManager::ProductChangedEvent;
using UpdateManager::ProductData;
using UpdateManager::ProductStatus;

namespace
{
constexpr juce::uint32 constructionBackground = 0xFFD3D3D3;
constexpr juce::uint32 windowBackground = 0xFFF7F7F7;
constexpr juce::uint32 logWindowBackground = 0xFFFFFFFF;

const char* const downloadingText = "Downloading latest version...";
const char* const installingText = "Install in progress...";
const char* const updateFailedText = "Update failed.";
const char* const installFailedText = "Install failed.";

// An aborted request ends within about a second; a worker still busy after this long is left
// to end on its own, so that quitting never waits on the network.
constexpr std::chrono::seconds abandonedQueryWait{5};

// Names for UpdateManager's flags and empty texts, so that each call says what it asks for.
constexpr bool restartDownload = true;   // a fresh start: only files whose bytes can be checked are resumed
constexpr bool continueDownload = false; // after a pause or an interruption
constexpr bool silentInstall = true;
constexpr bool interactiveInstall = false;
const char* const noLaunchArguments = "";
const char* const besideTheArchive = ""; // where a zip is unpacked

// ": why" when there is a reason to add.
std::string Because(const std::string& why)
{
    return why.empty() ? std::string() : ": " + why;
}

UpdateManager::ProductInfo StartInfo(const UpdateManager::ProductKey& key)
{
    UpdateManager::ProductInfo info;
    info.sku = key.sku;
    info.type = key.type;
    info.name = key.sku;
    info.localVersion = "0.0";
    return info;
}
} // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow()
    : juce::DocumentWindow("Log window", juce::Colour(logWindowBackground), juce::DocumentWindow::allButtons, true)
{
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity,
                             const std::string& workingDirectory)
    : juce::DocumentWindow("Auto Update", juce::Colour(constructionBackground), juce::DocumentWindow::closeButton,
                           true),
      panel(
          "main", [this] { LaunchInstaller(); }, [this] { closeButtonPressed(); }),
      manager(std::make_unique<UpdateManager::UpdateManager>("", server.empty() ? DefaultResourcesServer : server,
                                                             "mac", workingDirectory)),
      productKey(sku, "soft")
{
    if (!affinity.empty())
    {
        // The header's name stays out of the binary's plain strings.
        manager->SetRequestHeaders({{VELMORA_HIDDEN_TEXT("X-V-Affinity"), affinity}});
    }
}

UpdaterWindow::~UpdaterWindow()
{
    AbandonFirstQuery();
    manager->Unsubscribe(static_cast<IEventListener<ProductChangedEvent>*>(this));
    // Stops the running download and the install thread before anything of the window goes.
    manager.reset();
    stopTimer();
    clearContentComponent();
}

void UpdaterWindow::closeButtonPressed()
{
    // Every decision names its reason before it closes; what is left is the user's choice.
    if (exitReason.empty() && !updateCompleted)
        exitReason = "the window was closed before the update of " + productKey.sku + " completed";
    juce::JUCEApplicationBase::quit();
}

bool UpdaterWindow::Start()
{
    panel.setBounds(0, 0, width, panelHeight);
    setBackgroundColour(juce::Colour(windowBackground));
    retryCount = 0;

    // Shown before the server is asked: a slow server leaves the window up, not nothing.
    panel.SetMessage("");
    panel.SetProgress(-1.0);

    setTitleBarHeight(titleBarHeight);
    // Rebuilt from the default look and feel, which draws our own close button.
    setTitleBarButtonsRequired(juce::DocumentWindow::closeButton, false);
    setTitleBarTextCentred(true);
    // The window follows the panel: 500 x 120 of content under the 46-pixel title bar.
    setContentNonOwned(&panel, true);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
    toFront(true);
    setAlwaysOnTop(true);

    firstQuery = manager->PrepareProductQuery({StartInfo(productKey)});
    try
    {
        firstQueryWorker = std::thread([query = firstQuery] { query->Run(); });
    }
    catch (const std::system_error& error)
    {
        VELMORA_LOG("init", LogLevel::Error, "Could not ask for product " << productKey.sku << ": " << error.what());
        exitReason = "could not ask for product " + productKey.sku + ": " + error.what();
        firstQuery.reset();
        return false;
    }

    startTimer(timerIntervalMs);
    return true;
}

void UpdaterWindow::FinishStart()
{
    // Run has returned, so this does not wait.
    firstQueryWorker.join();
    const std::shared_ptr<UpdateManager::ProductQuery> answers = std::move(firstQuery);
    const UpdateManager::UpdateManager::Result described =
        manager->ProcessSingleProduct(StartInfo(productKey), *answers);

    manager->Subscribe(static_cast<IEventListener<ProductChangedEvent>*>(this));

    try
    {
        const ProductStatus status = manager->GetProductStatus(productKey);
        if (status == ProductStatus::Unknown || status == ProductStatus::Error)
        {
            VELMORA_LOG("init", LogLevel::Error, "No usable description of product " << productKey.sku);
            FailStart(described.reason.empty() ? "no usable description of product " + productKey.sku
                                               : described.reason);
            return;
        }
    }
    catch (const std::out_of_range&)
    {
        VELMORA_LOG("init", LogLevel::Error, "Product " << productKey.sku << " is not in the product table");
        FailStart("product " + productKey.sku + " is not in the product table");
        return;
    }
    if (const auto launched = manager->LaunchDownload(productKey, restartDownload); !launched)
    {
        VELMORA_LOG("init", LogLevel::Error, "Could not launch the download of " << productKey.sku);
        FailStart("could not start the download of " + productKey.sku + Because(launched.reason));
        return;
    }

    panel.SetMessage(downloadingText);
}

void UpdaterWindow::FailStart(const std::string& reason)
{
    exitReason = reason;
    // Ends as a start that failed always did: nothing left on screen, exit 1, no relaunch.
    stopTimer();
    setVisible(false);
    startFailed = true;
    quitRequested = true;
}

void UpdaterWindow::AbandonFirstQuery()
{
    if (!firstQueryWorker.joinable())
        return;
    firstQuery->Abort();
    if (firstQuery->WaitUntilDone(abandonedQueryWait))
    {
        firstQueryWorker.join();
    }
    else
    {
        // The worker shares only its query, which it keeps alive itself.
        VELMORA_LOG("init", LogLevel::Warning,
                    "The query for product " << productKey.sku << " did not end; left behind");
        firstQueryWorker.detach();
    }
    firstQuery.reset();
}

void UpdaterWindow::Stop()
{
    stopTimer();
    manager->Unsubscribe(static_cast<IEventListener<ProductChangedEvent>*>(this));
}

void UpdaterWindow::ProductMissing()
{
    std::cout << "Error: Product " << productKey.sku << " not found" << std::flush;
    exitReason = "product " + productKey.sku + " is no longer in the product table";
    panel.SetMessage(updateFailedText);
    quitRequested = true;
    relaunchOnExit = true;
}

void UpdaterWindow::FailUpdate(const std::string& reason)
{
    exitReason = reason;
    panel.SetMessage(updateFailedText);
    quitRequested = true;
    relaunchOnExit = true;
}

void UpdaterWindow::FailInstall(const std::string& why)
{
    exitReason = "the install of " + productKey.sku + " failed" + Because(why);
    panel.SetMessage(installFailedText);
    panel.ShowButtons(true);
    if (installerLaunched)
    {
        // The installer could not be opened: nothing else needs the front now.
        installerLaunched = false;
        setAlwaysOnTop(true);
    }
}

void UpdaterWindow::timerCallback()
{
    if (firstQuery != nullptr)
    {
        // No engine step before the start decision; the next tick makes the first.
        if (firstQuery->IsDone())
            FinishStart();
        if (quitRequested)
            closeButtonPressed();
        return;
    }

    manager->Update();
    manager->ProcessCompletedInstalls();

    ProductData* record = nullptr;
    try
    {
        record = &manager->GetProduct(productKey);
    }
    catch (const std::out_of_range&)
    {
        ProductMissing();
    }

    if (record != nullptr)
    {
        // The engine's status, not the record's: while the install thread has the record its
        // field holds the worker's unsettled one, and its failure reason is still being written.
        switch (manager->GetProductStatus(productKey))
        {
        case ProductStatus::InstallInProgress:
            if (record->installer.progress >= 0.0)
                panel.SetProgress(record->installer.progress);
            break;
        case ProductStatus::DownloadInProgress:
            panel.SetProgress(UpdateManager::UpdateManager::GetDownloadProgress(*record));
            break;
        case ProductStatus::DownloadError:
        case ProductStatus::Error:
            if (!installStarted)
            {
                exitReason = DownloadFailed(*record);
                quitRequested = true;
                relaunchOnExit = true;
            }
            else
            {
                FailInstall(record->installer.failureReason);
            }
            break;
        default:
            break;
        }
    }

    if (quitRequested)
        closeButtonPressed();
}

void UpdaterWindow::OnEvent(const ProductChangedEvent& /*event*/)
{
    ProductData* record = nullptr;
    try
    {
        record = &manager->GetProduct(productKey);
    }
    catch (const std::out_of_range&)
    {
        ProductMissing();
        return;
    }

    const ProductStatus status = manager->GetProductStatus(productKey);
    switch (status)
    {
    case ProductStatus::UpdateNeeded:
        // Once the install has begun, a record needing its download again lost its installer:
        // nothing would fetch it, so the window decides instead of waiting.
        if (installStarted)
        {
            FailInstall(record->installer.failureReason);
            break;
        }
        [[fallthrough]];
    case ProductStatus::DownloadInProgress:
        retryCount = 0;
        panel.SetMessage(downloadingText);
        panel.SetProgress(UpdateManager::UpdateManager::GetDownloadProgress(*record));
        break;

    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
        // One restart at a time: the status may be announced again while one waits.
        if (restartPending)
            break;
        // Only attempts that got no further than the ones before count: a link that breaks
        // often but moves the file on each time still completes the update.
        if (manager->LastDownloadAttemptProgressed(productKey) || retryCount++ < maxRestarts)
        {
            VELMORA_LOG("download", LogLevel::Notice,
                        "Restarting the download of " << productKey.sku << " (" << retryCount << " of " << maxRestarts
                                                      << ")");
            // Gives a server that just dropped the connection a moment before the next attempt,
            // without holding the message thread.
            restartPending = true;
            juce::Timer::callAfterDelay(restartPauseMs, [window = SafePointer<UpdaterWindow>(this)] {
                if (window != nullptr)
                    window->RestartDownload();
            });
        }
        else
        {
            panel.SetProgress(0.0);
            FailUpdate("the download of " + productKey.sku + " was interrupted " + std::to_string(retryCount) +
                       " times without getting further" + Because(record->installer.failureReason));
        }
        break;

    case ProductStatus::DownloadError:
    case ProductStatus::Error:
        panel.SetProgress(0.0);
        if (installStarted)
            FailInstall(record->installer.failureReason);
        else
            FailUpdate(DownloadFailed(*record));
        break;

    case ProductStatus::InstallerAvailable:
        if (!installStarted)
        {
            installStarted = true;
            if (const auto launched =
                    manager->LaunchInstall(productKey, silentInstall, noLaunchArguments, besideTheArchive);
                !launched)
            {
                FailInstall(launched.reason);
                break;
            }
            panel.SetMessage(installingText);
            panel.SetProgress(-1.0);
        }
        break;

    case ProductStatus::InstallInProgress:
        panel.SetMessage(installingText);
        if (record->installer.progress >= 0.0)
            panel.SetProgress(record->installer.progress);
        break;

    case ProductStatus::InstallComplete:
        manager->CancelProductDownload(productKey);
        relaunchOnExit = true;
        updateCompleted = true;
        quitRequested = true;
        closeButtonPressed();
        break;

    default:
        std::cout << "Update status not handled: " << static_cast<std::int32_t>(status) << std::flush;
        break;
    }
}

std::string UpdaterWindow::DownloadFailed(const ProductData& record) const
{
    return "the download of " + productKey.sku + " failed" + Because(record.installer.failureReason);
}

void UpdaterWindow::RestartDownload()
{
    restartPending = false;
    // The run was decided while the pause lasted.
    if (quitRequested)
        return;
    if (const auto launched = manager->LaunchDownload(productKey, continueDownload); !launched)
    {
        // Nothing runs that would bring another event: decide now.
        panel.SetProgress(0.0);
        FailUpdate("the download of " + productKey.sku + " could not be restarted" + Because(launched.reason));
    }
}

void UpdaterWindow::LaunchInstaller()
{
    manager->RefreshProduct(productKey);
    if (const auto launched =
            manager->LaunchInstall(productKey, interactiveInstall, noLaunchArguments, besideTheArchive);
        !launched)
    {
        // Nothing was started: the window keeps what it shows and its choices.
        VELMORA_LOG("install", LogLevel::Error,
                    "Could not launch the installer of " << productKey.sku << ": " << launched.reason);
        return;
    }
    // The installer opened for the user must be able to come to the front.
    setAlwaysOnTop(false);
    installerLaunched = true;
}

} // namespace Velmora::Updater
