#pragma once

#include "UpdaterController.h"
#include "UpdaterLookAndFeel.h"
#include "UpdaterWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Velmora::Updater
{

// Shows the window for the run's controller, which keeps every decision after the
// application is gone.
class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    // run: the run's engine, whose start may have begun before the application.
    JUCEUpdaterApplication(UpdaterController& controller, std::unique_ptr<UpdateRun> run);
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

private:
    UpdaterController& controller;
    // Until the window takes it over.
    std::unique_ptr<UpdateRun> run;
    std::unique_ptr<UpdaterWindow> window;
    std::unique_ptr<UpdaterLookAndFeel> lookAndFeel;
};

// The process entry: parse, check for a display, run the application, then relaunch the product
// in place of this process or return the exit status.
int RunUpdater(int argc, char* argv[]);

} // namespace Velmora::Updater
