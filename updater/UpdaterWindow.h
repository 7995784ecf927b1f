#pragma once

#include "UpdaterPanel.h"

#include "Events.h"
#include "ProductKey.h"
#include "UpdateManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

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

    UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity);
    ~UpdaterWindow() override;

    // Asks the application to quit.
    void closeButtonPressed() override;
    // Registers the product, starts its download and shows the window. false: the product is
    // unknown to the server or its download cannot be launched; nothing was shown and the
    // application must end with exit status 1 without relaunching.
    virtual bool Start();
    virtual void Stop();

    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    // The "Launch Installer" button: opens the installer for the user. When that fails the
    // window shows "Install failed." and both buttons again, on top as before.
    void LaunchInstaller();

    // Read by the application when it shuts down.
    bool relaunchOnExit = false;
    bool updateCompleted = false;

    UpdaterPanel& GetPanel() { return panel; }
    SecondaryWindow& GetLogWindow() { return logWindow; }
    UpdateManager::UpdateManager& GetManager() { return *manager; }

private:
    // The product is gone from the engine's table: say so and end with a relaunch.
    void ProductMissing();
    void FailUpdate();
    void FailInstall();

    UpdaterPanel panel;
    SecondaryWindow logWindow;
    std::unique_ptr<UpdateManager::UpdateManager> manager;
    bool quitRequested = false;
    UpdateManager::ProductKey productKey;
    bool installStarted = false;
    // Set while an installer opened through "Launch Installer" may be in front of the window.
    bool installerLaunched = false;
    int retryCount = 0;
};

} // namespace Velmora::Updater
