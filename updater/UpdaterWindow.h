#pragma once

#include "FolderOpener.h"
#include "ProgressDetail.h"
#include "UpdateRun.h"
#include "UpdaterController.h"
#include "UpdaterPanel.h"

#include "engine/Events.h"
#include "engine/UpdateManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <memory>
#include <string>

namespace Velmora::Updater
{

// The updater's only visible window. It owns the run (the update engine and its start),
// starts the product's download unless the run did before the window was built, and steps the
// engine the moment a worker wakes it (an answer in, a download or install over). It learns
// what happens to the product from the engine's change events alone, asks the run's controller
// what each change calls for and shows the answer; a 50 ms timer only reads progress for the bar.
class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // A second document window, created hidden and never shown; closing it only hides it.
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        SecondaryWindow();
        void closeButtonPressed() override;
    };

    static constexpr int width = 500;
    static constexpr int panelHeight = 120;
    static constexpr int titleBarHeight = 46;
    static constexpr int timerIntervalMs = 50;
    static constexpr int restartPauseMs = 200;

    // The product, server and affinity are the controller's command line's; the engine works in
    // the controller's working directory for the whole run. The controller outlives the window.
    explicit UpdaterWindow(UpdaterController& controller);
    // Takes over a run that may have begun (or finished) its start before the window existed.
    UpdaterWindow(UpdaterController& controller, std::unique_ptr<UpdateRun> run);
    ~UpdaterWindow() override;

    // Asks the application to quit.
    void closeButtonPressed() override;
    // Shows the window (no message, an empty bar) and, unless the run has already, asks the
    // server for the product on a worker thread, so that a slow server never holds the message
    // thread. When the answer is in, the product is registered and its download started; when
    // the product is unknown to the server or its download cannot be launched, the controller
    // is told the start failed, the window hidden and the application asked to quit. false:
    // the query could not be started.
    virtual bool Start();
    // The window stops stepping the engine and hears no more of it; whoever holds the engine
    // then steps it (tests).
    virtual void Stop();
    // True from the query until the first answer has been processed.
    bool IsStarting() const { return run->IsStarting(); }
    // One engine step and the window's reactions: the start decision once the first answer is
    // in, then the engine's changes, announced to OnEvent. Every wake-up posts one.
    void Step();

    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    // The "Launch Installer" button: opens the installer for the user. When that fails the
    // window shows "Install failed." and both buttons again, on top as before. A zip has no
    // installer to open: the folder holding it is opened in the file manager instead, so the
    // user can unpack it by hand, and the window says where it is.
    void LaunchInstaller();
    // The opener the window uses for a zip's folder (tests name another program).
    FolderOpener& GetFolderOpener() { return folderOpener; }

    UpdaterPanel& GetPanel() { return panel; }
    SecondaryWindow& GetLogWindow() { return logWindow; }
    UpdateManager::UpdateManager& GetManager() { return manager; }

private:
    // The product is gone from the engine's table: say so and end with a relaunch.
    void ProductMissing();
    // What the controller decided, on screen.
    void ShowUpdateFailed();
    void ShowInstallFailed();
    // The bar follows the download or the install; read rather than announced, since the
    // install thread writes the install's progress while it has the record.
    void ShowProgress();
    // The first answer is in: the start decision, on the message thread.
    void FinishStart();
    void EndFailedStart();
    // Launches the download again after the pause an interruption asks for.
    void RestartDownload();
    // The failure's reason under the message, and to the decision view's size when the
    // buttons are shown.
    void ShowFailureDetail(bool buttons);
    // The line under "Downloading latest version...", from the record and the pace so far.
    void ShowDownloadDetail(const UpdateManager::ProductData& record);
    // The product as the user knows it: the server's name (the SKU when it gives none) and the
    // release's version.
    std::string ProductTitle(const UpdateManager::ProductData& record) const;
    // "Launch Installer" for a zip: its folder in the file manager; and how that went.
    void OpenDownloadFolder(const UpdateManager::ProductData& record);
    void FolderOpenerEnded(const Result& outcome);

    UpdaterController& controller;
    UpdaterPanel panel;
    SecondaryWindow logWindow;
    std::unique_ptr<UpdateRun> run;
    UpdateManager::UpdateManager& manager;
    const UpdateManager::ProductKey productKey;
    // Whether the window steps the engine; Stop ends it, also for steps already posted.
    bool stepping = false;
    // Set while an installer opened through "Launch Installer" may be in front of the window.
    bool installerLaunched = false;
    ProgressDetail progressDetail;
    const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
    FolderOpener folderOpener;
    // The downloaded zip and its folder, while the opener shows that folder.
    std::string openedArchive;
    std::string openedFolder;
};

} // namespace Velmora::Updater
