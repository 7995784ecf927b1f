#include "UpdaterWindow.h"

#include "CLog.h"
#include "HiddenText.h"
#include "ProductInfo.h"
#include "ProductStatus.h"

#include <iostream>
#include <stdexcept>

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
} // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow()
    : juce::DocumentWindow("Log window", juce::Colour(logWindowBackground), juce::DocumentWindow::allButtons, true)
{
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity)
    : juce::DocumentWindow("Auto Update", juce::Colour(constructionBackground), juce::DocumentWindow::closeButton,
                           true),
      panel("main", [this] { LaunchInstaller(); }, [this] { closeButtonPressed(); }),
      manager(std::make_unique<UpdateManager::UpdateManager>("", server.empty() ? DefaultResourcesServer : server,
                                                             "mac")),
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
    manager->Unsubscribe(static_cast<IEventListener<ProductChangedEvent>*>(this));
    // Stops the running download and the install thread before anything of the window goes.
    manager.reset();
    stopTimer();
    clearContentComponent();
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

bool UpdaterWindow::Start()
{
    panel.setBounds(0, 0, width, panelHeight);
    setBackgroundColour(juce::Colour(windowBackground));
    retryCount = 0;

    UpdateManager::ProductInfo info;
    info.sku = productKey.sku;
    info.type = productKey.type;
    info.name = productKey.sku;
    info.localVersion = "0.0";
    manager->ProcessSingleProduct(info);

    manager->Subscribe(static_cast<IEventListener<ProductChangedEvent>*>(this));

    try
    {
        const ProductStatus status = manager->GetProduct(productKey).installer.status;
        if (status == ProductStatus::Unknown || status == ProductStatus::Error)
        {
            VELMORA_LOG("init", LogLevel::Error, "No usable description of product " << productKey.sku);
            return false;
        }
    }
    catch (const std::out_of_range&)
    {
        VELMORA_LOG("init", LogLevel::Error, "Product " << productKey.sku << " is not in the product table");
        return false;
    }
    if (!manager->LaunchDownload(productKey, true))
    {
        VELMORA_LOG("init", LogLevel::Error, "Could not launch the download of " << productKey.sku);
        return false;
    }

    panel.SetMessage(downloadingText);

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

    startTimer(timerIntervalMs);
    return true;
}

void UpdaterWindow::Stop()
{
    stopTimer();
    manager->Unsubscribe(static_cast<IEventListener<ProductChangedEvent>*>(this));
}

void UpdaterWindow::ProductMissing()
{
    std::cout << "Error: Product " << productKey.sku << " not found" << std::flush;
    panel.SetMessage(updateFailedText);
    quitRequested = true;
    relaunchOnExit = true;
}

void UpdaterWindow::FailUpdate()
{
    panel.SetMessage(updateFailedText);
    quitRequested = true;
    relaunchOnExit = true;
}

void UpdaterWindow::FailInstall()
{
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
        switch (record->installer.status.load())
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
                quitRequested = true;
                relaunchOnExit = true;
            }
            else
            {
                FailInstall();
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

    const ProductStatus status = record->installer.status;
    switch (status)
    {
    case ProductStatus::UpdateNeeded:
    case ProductStatus::DownloadInProgress:
        retryCount = 0;
        panel.SetMessage(downloadingText);
        panel.SetProgress(UpdateManager::UpdateManager::GetDownloadProgress(*record));
        break;

    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
        if (retryCount++ < maxRestarts)
        {
            VELMORA_LOG("download", LogLevel::Notice, "Restarting the download of " << productKey.sku << " ("
                                                          << retryCount << " of " << maxRestarts << ")");
            manager->LaunchDownload(productKey, false);
            // Gives a server that just dropped the connection a moment before the next attempt.
            juce::Thread::sleep(restartPauseMs);
        }
        else
        {
            panel.SetProgress(0.0);
            FailUpdate();
        }
        break;

    case ProductStatus::DownloadError:
    case ProductStatus::Error:
        panel.SetProgress(0.0);
        if (installStarted)
            FailInstall();
        else
            FailUpdate();
        break;

    case ProductStatus::InstallerAvailable:
        if (!installStarted)
        {
            installStarted = true;
            manager->LaunchInstall(productKey, true, "", "");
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

void UpdaterWindow::LaunchInstaller()
{
    manager->RefreshProduct(productKey);
    if (!manager->LaunchInstall(productKey, false, "", ""))
    {
        // Nothing was started: the window keeps what it shows and its choices.
        VELMORA_LOG("install", LogLevel::Error, "Could not launch the installer of " << productKey.sku);
        return;
    }
    // The installer opened for the user must be able to come to the front.
    setAlwaysOnTop(false);
    installerLaunched = true;
}

} // namespace Velmora::Updater
