#include "UpdaterWindow.h"

#include "CLog.h"
#include "net/HiddenText.h"
#include "records/ProductInfo.h"
#include "records/ProductStatus.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace Velmora::Updater
{

using UpdateManager::ProductChangedEvent;
using UpdateManager::ProductData;
using UpdateManager::ProductStatus;
using Step = UpdaterController::Step;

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

std::string ServerOf(const CommandLine& commandLine)
{
    return commandLine.server.empty() ? DefaultResourcesServer : commandLine.server;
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

UpdaterWindow::UpdaterWindow(UpdaterController& runController)
    : juce::DocumentWindow("Auto Update", juce::Colour(constructionBackground), juce::DocumentWindow::closeButton,
                           true),
      controller(runController),
      panel(
          "main", [this] { LaunchInstaller(); }, [this] { closeButtonPressed(); }),
      manager(std::make_unique<UpdateManager::UpdateManager>("", ServerOf(controller.GetCommandLine()), "mac",
                                                             controller.GetWorkingDirectory())),
      productKey(controller.GetCommandLine().sku, "soft")
{
    if (const std::string& affinity = controller.GetCommandLine().affinity; !affinity.empty())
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
    controller.WindowClosed();
    juce::JUCEApplicationBase::quit();
}

bool UpdaterWindow::Start()
{
    panel.setBounds(0, 0, width, panelHeight);
    setBackgroundColour(juce::Colour(windowBackground));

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
        controller.QueryNotStarted(error.what());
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
    const Result described = manager->ProcessSingleProduct(StartInfo(productKey), *answers);

    manager->Subscribe(static_cast<IEventListener<ProductChangedEvent>*>(this));

    std::optional<ProductStatus> status;
    try
    {
        status = manager->GetProductStatus(productKey);
    }
    catch (const std::out_of_range&)
    {
        // Not in the table: the controller's to decide.
    }
    if (!controller.ProductDescribed(status, described.reason))
    {
        EndFailedStart();
        return;
    }
    if (const auto launched = manager->LaunchDownload(productKey, restartDownload); !launched)
    {
        controller.DownloadNotLaunched(launched.reason);
        EndFailedStart();
        return;
    }

    panel.SetMessage(downloadingText);
}

void UpdaterWindow::EndFailedStart()
{
    // Ends as a start that failed always did: nothing left on screen, exit 1, no relaunch.
    stopTimer();
    setVisible(false);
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
    controller.ProductMissing();
    panel.SetMessage(updateFailedText);
}

void UpdaterWindow::ShowUpdateFailed()
{
    panel.SetProgress(0.0);
    panel.SetMessage(updateFailedText);
}

void UpdaterWindow::ShowInstallFailed()
{
    // The bar is hidden behind the buttons from now on.
    panel.SetProgress(0.0);
    panel.SetMessage(installFailedText);
    panel.ShowButtons(true);
    if (installerLaunched)
    {
        // The installer could not be opened: nothing else needs the front now.
        installerLaunched = false;
        setAlwaysOnTop(true);
    }
}

void UpdaterWindow::ShowProgress()
{
    // Once started, the product stays in the table; the events decide if it ever goes.
    const auto found = manager->GetProducts().find(productKey);
    if (found == manager->GetProducts().end())
        return;
    const ProductData& record = found->second;
    // The engine's status, not the record's: while the install thread has the record its
    // field holds the worker's unsettled one.
    switch (manager->GetProductStatus(productKey))
    {
    case ProductStatus::InstallInProgress:
        if (record.installer.progress >= 0.0)
            panel.SetProgress(record.installer.progress);
        break;
    case ProductStatus::DownloadInProgress:
        panel.SetProgress(UpdateManager::UpdateManager::GetDownloadProgress(record));
        break;
    default:
        break;
    }
}

void UpdaterWindow::timerCallback()
{
    if (firstQuery != nullptr)
    {
        // No engine step before the start decision; the next tick makes the first.
        if (firstQuery->IsDone())
            FinishStart();
        if (controller.Ended())
            closeButtonPressed();
        return;
    }

    // The steps announce every change of the product to OnEvent.
    manager->Update();
    manager->ProcessCompletedInstalls();
    ShowProgress();

    if (controller.Ended())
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
    switch (controller.OnStatus(
        {status, record->installer.failureReason, manager->LastDownloadAttemptProgressed(productKey)}))
    {
    case Step::Nothing:
        break;
    case Step::ShowDownload:
        panel.SetMessage(downloadingText);
        panel.SetProgress(UpdateManager::UpdateManager::GetDownloadProgress(*record));
        break;
    case Step::RestartDownload:
        // Gives a server that just dropped the connection a moment before the next attempt,
        // without holding the message thread.
        juce::Timer::callAfterDelay(restartPauseMs, [window = SafePointer<UpdaterWindow>(this)] {
            if (window != nullptr)
                window->RestartDownload();
        });
        break;
    case Step::LaunchInstall:
        if (const auto launched =
                manager->LaunchInstall(productKey, silentInstall, noLaunchArguments, besideTheArchive);
            !launched)
        {
            controller.InstallFailed(launched.reason);
            ShowInstallFailed();
            break;
        }
        panel.SetMessage(installingText);
        panel.SetProgress(-1.0);
        break;
    case Step::ShowInstall:
        panel.SetMessage(installingText);
        if (record->installer.progress >= 0.0)
            panel.SetProgress(record->installer.progress);
        break;
    case Step::FailUpdate:
        ShowUpdateFailed();
        break;
    case Step::FailInstall:
        ShowInstallFailed();
        break;
    case Step::Complete:
        manager->CancelProductDownload(productKey);
        closeButtonPressed();
        break;
    case Step::NotHandled:
        std::cout << "Update status not handled: " << static_cast<std::int32_t>(status) << std::flush;
        break;
    }
}

void UpdaterWindow::RestartDownload()
{
    if (!controller.BeginRestart())
        return;
    if (const auto launched = manager->LaunchDownload(productKey, continueDownload); !launched)
    {
        // Nothing runs that would bring another event: decide now.
        controller.RestartFailed(launched.reason);
        ShowUpdateFailed();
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
