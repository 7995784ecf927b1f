#include "UpdaterWindow.h"

#include "CLog.h"
#include "install/DiskImage.h"
#include "net/BackgroundDownloader.h"
#include "records/ProductStatus.h"

#include <boost/filesystem/path.hpp>

#include <cmath>
#include <iostream>
#include <stdexcept>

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

// Names for UpdateManager's flags and empty texts, so that each call says what it asks for.
constexpr bool continueDownload = false; // after a pause or an interruption
constexpr bool silentInstall = true;
constexpr bool interactiveInstall = false;
const char* const noLaunchArguments = "";
const char* const besideTheArchive = ""; // where a zip is unpacked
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
    : UpdaterWindow(runController, std::make_unique<UpdateRun>(runController))
{
}

UpdaterWindow::UpdaterWindow(UpdaterController& runController, std::unique_ptr<UpdateRun> startedRun)
    : juce::DocumentWindow("Auto Update", juce::Colour(constructionBackground), juce::DocumentWindow::closeButton,
                           true),
      controller(runController),
      panel(
          "main", [this] { LaunchInstaller(); }, [this] { closeButtonPressed(); }),
      run(std::move(startedRun)),
      manager(run->GetManager()),
      productKey(run->GetProductKey())
{
}

UpdaterWindow::~UpdaterWindow()
{
    Stop();
    // Ends the first query and stops the running download and the install thread before
    // anything of the window goes.
    run.reset();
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

    // Workers wake the message thread; the step runs there as soon as it is free.
    stepping = true;
    const auto wakeUp = [window = SafePointer<UpdaterWindow>(this)] {
        juce::MessageManager::callAsync([window] {
            if (window != nullptr && window->stepping)
                window->Step();
        });
    };
    run->SetWakeUp(wakeUp);
    if (!run->HasBegun() && !run->BeginQuery())
        return false;
    if (!run->IsStarting())
    {
        // The download was launched before the window existed.
        manager.Subscribe(static_cast<IEventListener<ProductChangedEvent>*>(this));
        panel.SetMessage(downloadingText);
    }
    // Whatever happened before the wake-up was set (an answer, a download's end) is taken up.
    wakeUp();

    startTimer(timerIntervalMs);
    return true;
}

void UpdaterWindow::FinishStart()
{
    if (!run->FinishStart(static_cast<IEventListener<ProductChangedEvent>*>(this)))
    {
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

void UpdaterWindow::Stop()
{
    stepping = false;
    stopTimer();
    run->SetWakeUp(nullptr);
    manager.Unsubscribe(static_cast<IEventListener<ProductChangedEvent>*>(this));
}

void UpdaterWindow::ProductMissing()
{
    std::cout << "Error: Product " << productKey.sku << " not found" << std::flush;
    controller.ProductMissing();
    panel.SetMessage(updateFailedText);
    ShowFailureDetail(false);
}

void UpdaterWindow::ShowUpdateFailed()
{
    panel.SetProgress(0.0);
    panel.SetMessage(updateFailedText);
    ShowFailureDetail(false);
}

void UpdaterWindow::ShowFailureDetail(bool buttons)
{
    panel.SetDetail(UpdaterController::Sentence(controller.GetFailureDetail()));
    if (buttons)
    {
        panel.ShowButtons(true);
        // Taller, downwards: the reason gets lines of its own above the buttons.
        panel.setSize(width, UpdaterPanel::decisionViewHeight);
    }
}

void UpdaterWindow::ShowInstallFailed()
{
    // The bar is hidden behind the buttons from now on.
    panel.SetProgress(0.0);
    panel.SetMessage(installFailedText);
    ShowFailureDetail(true);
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
    const auto found = manager.GetProducts().find(productKey);
    if (found == manager.GetProducts().end())
        return;
    const ProductData& record = found->second;
    // The engine's status, not the record's: while the install thread has the record its
    // field holds the worker's unsettled one.
    switch (manager.GetProductStatus(productKey))
    {
    case ProductStatus::InstallInProgress:
        if (record.installer.progress >= 0.0)
            panel.SetProgress(record.installer.progress);
        break;
    case ProductStatus::DownloadInProgress:
        panel.SetProgress(UpdateManager::UpdateManager::GetDownloadProgress(record));
        ShowDownloadDetail(record);
        break;
    default:
        break;
    }
}

std::string UpdaterWindow::ProductTitle(const ProductData& record) const
{
    const UpdateManager::ProductDescription& description = record.description;
    std::string title = description.serverName.empty() ? productKey.sku : description.serverName;
    if (!description.latestVersion.empty())
        title += " " + description.latestVersion;
    return title;
}

void UpdaterWindow::ShowDownloadDetail(const ProductData& record)
{
    std::int64_t total = static_cast<std::int64_t>(record.description.size);
    if (total <= 0 && record.downloader)
        total = record.downloader->GetTotalSize();
    const double fraction = UpdateManager::UpdateManager::GetDownloadProgress(record);
    const auto done = total > 0 ? static_cast<std::int64_t>(std::llround(fraction * static_cast<double>(total)))
                                : (record.downloader ? record.downloader->GetBytesOnDisk() : 0);
    progressDetail.SetProduct(ProductTitle(record));
    progressDetail.Sample(std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count(), done);
    panel.SetDetail(progressDetail.DownloadLine(done, total));
}

void UpdaterWindow::Step()
{
    if (run->IsStarting())
    {
        // No engine step before the start decision.
        if (run->AnswerIsIn())
            FinishStart();
    }
    else
    {
        // The steps announce every change of the product to OnEvent.
        manager.Update();
        manager.ProcessCompletedInstalls();
        ShowProgress();
    }
    if (controller.Ended())
        closeButtonPressed();
}

void UpdaterWindow::timerCallback()
{
    if (!run->IsStarting())
        ShowProgress();
    if (const std::optional<Result> opened = folderOpener.Poll())
        FolderOpenerEnded(*opened);
}

void UpdaterWindow::OnEvent(const ProductChangedEvent& /*event*/)
{
    ProductData* record = nullptr;
    try
    {
        record = &manager.GetProduct(productKey);
    }
    catch (const std::out_of_range&)
    {
        ProductMissing();
        return;
    }

    const ProductStatus status = manager.GetProductStatus(productKey);
    switch (controller.OnStatus(
        {status, record->installer.failureReason, manager.LastDownloadAttemptProgressed(productKey)}))
    {
    case Step::Nothing:
        break;
    case Step::ShowDownload:
        panel.SetMessage(downloadingText);
        panel.SetProgress(UpdateManager::UpdateManager::GetDownloadProgress(*record));
        ShowDownloadDetail(*record);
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
        if (const auto launched = manager.LaunchInstall(productKey, silentInstall, noLaunchArguments, besideTheArchive);
            !launched)
        {
            controller.InstallFailed(launched.reason);
            ShowInstallFailed();
            break;
        }
        panel.SetMessage(installingText);
        progressDetail.SetProduct(ProductTitle(*record));
        panel.SetDetail(progressDetail.InstallLine());
        panel.SetProgress(-1.0);
        break;
    case Step::ShowInstall:
        panel.SetMessage(installingText);
        progressDetail.SetProduct(ProductTitle(*record));
        panel.SetDetail(progressDetail.InstallLine());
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
        manager.CancelProductDownload(productKey);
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
    if (const auto launched = manager.LaunchDownload(productKey, continueDownload); !launched)
    {
        // Nothing runs that would bring another event: decide now.
        controller.RestartFailed(launched.reason);
        ShowUpdateFailed();
    }
}

void UpdaterWindow::LaunchInstaller()
{
    const auto found = manager.GetProducts().find(productKey);
    if (found != manager.GetProducts().end() &&
        UpdateManager::GetInstallerType(found->second.installer.installerPath) == ".zip")
    {
        // Unpacking again would fail as the install did; the user gets the archive instead.
        OpenDownloadFolder(found->second);
        return;
    }
    manager.RefreshProduct(productKey);
    if (const auto launched =
            manager.LaunchInstall(productKey, interactiveInstall, noLaunchArguments, besideTheArchive);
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

void UpdaterWindow::OpenDownloadFolder(const ProductData& record)
{
    const boost::filesystem::path archive(record.installer.installerPath);
    openedArchive = archive.filename().string();
    openedFolder = archive.parent_path().string();
    const std::string failure = UpdaterController::Sentence(controller.GetFailureDetail());
    if (const Result started = folderOpener.Open(openedFolder); !started)
    {
        FolderOpenerEnded(started);
        return;
    }
    VELMORA_LOG("install", LogLevel::Info, "Opening " << openedFolder << " in the file manager");
    panel.SetDetail("Opening the folder holding " + openedArchive + " in your file manager: " + openedFolder + "\n" +
                    failure);
    // The file manager must be able to come to the front.
    setAlwaysOnTop(false);
}

void UpdaterWindow::FolderOpenerEnded(const Result& outcome)
{
    const std::string failure = UpdaterController::Sentence(controller.GetFailureDetail());
    if (outcome)
    {
        panel.SetDetail("The folder holding " + openedArchive + " is open in your file manager: " + openedFolder +
                        "\n" + failure);
        return;
    }
    const std::string reason =
        "cannot open " + openedFolder + " in a file manager (" + outcome.reason + "); " + openedArchive + " is there";
    VELMORA_LOG("install", LogLevel::Error, reason);
    controller.Say(UpdaterController::ErrorLine(reason));
    panel.SetDetail(UpdaterController::Sentence(reason) + "\n" + failure);
    setAlwaysOnTop(true);
}

} // namespace Velmora::Updater
