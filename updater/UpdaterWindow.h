#pragma once

#include "UpdaterPanel.h"

#include "engine/Events.h"
#include "records/ProductKey.h"
#include "engine/UpdateManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <thread>

namespace Velmora::Updater
{

// The maker's resources server, asked when the command line names none.
inline constexpr const char* DefaultResourcesServer = "https://resources.velmora.com";

// The updater's only visible window. It owns the update engine, starts the product's download,
// runs the engine from a 50 ms timer, shows what happens and decides how the application ends.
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
    static constexpr int maxRestarts = 5;
    static constexpr int restartPauseMs = 200;

    // The engine works in workingDirectory (the folder the run chose) for the whole run.
    UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity,
                  const std::string& workingDirectory = UpdateManager::UpdateManager::DefaultWorkingDirectory);
    ~UpdaterWindow() override;

    // Asks the application to quit.
    void closeButtonPressed() override;
    // Shows the window (no message, an empty bar) and asks the server for the product on a
    // worker thread, so that a slow server never holds the message thread. When the answer is
    // in, the timer registers the product and starts its download; when the product is unknown
    // to the server or its download cannot be launched, startFailed is set, the window hidden
    // and the application asked to quit. false: the query could not be started.
    virtual bool Start();
    virtual void Stop();
    // True from Start until the first answer has been processed.
    bool IsStarting() const { return firstQuery != nullptr; }

    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    // The "Launch Installer" button: opens the installer for the user. When that fails the
    // window shows "Install failed." and both buttons again, on top as before.
    void LaunchInstaller();

    // Read by the application when it shuts down.
    bool relaunchOnExit = false;
    bool updateCompleted = false;
    // The update could not start: exit status 1, no relaunch.
    bool startFailed = false;
    // Why the run ends without a completed update, for the line on standard error.
    std::string exitReason;

    UpdaterPanel& GetPanel() { return panel; }
    SecondaryWindow& GetLogWindow() { return logWindow; }
    UpdateManager::UpdateManager& GetManager() { return *manager; }

private:
    // The product is gone from the engine's table: say so and end with a relaunch.
    void ProductMissing();
    void FailUpdate(const std::string& reason);
    // why: the engine's reason, when it has one.
    void FailInstall(const std::string& why = std::string());
    // The first answer is in: the start decision, on the message thread.
    void FinishStart();
    void FailStart(const std::string& reason);
    // Ends the first query when the window goes before its answer; never waits long.
    void AbandonFirstQuery();
    // Launches the download again after the pause an interruption asks for.
    void RestartDownload();
    // Why the run ends when the record's download failed, with the downloader's reason.
    std::string DownloadFailed(const UpdateManager::ProductData& record) const;

    UpdaterPanel panel;
    SecondaryWindow logWindow;
    std::unique_ptr<UpdateManager::UpdateManager> manager;
    bool quitRequested = false;
    UpdateManager::ProductKey productKey;
    bool installStarted = false;
    // Set while an installer opened through "Launch Installer" may be in front of the window.
    bool installerLaunched = false;
    int retryCount = 0;
    // A restart is waiting out its pause.
    bool restartPending = false;
    // The first query and the worker that runs it; the engine is left alone until it is done.
    std::shared_ptr<UpdateManager::ProductQuery> firstQuery;
    std::thread firstQueryWorker;
};

} // namespace Velmora::Updater
