#pragma once

#include "UpdaterLookAndFeel.h"
#include "UpdaterWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

namespace Velmora::Updater
{

// What the command line asks for. usable is false when the usage text must be shown.
struct CommandLine
{
    bool usable = false;
    std::string sku;
    std::string server;
    std::string affinity;
    // Already quoted, as they are handed to the relaunched product.
    std::vector<std::string> relaunchArguments;
    // Arguments where an option was expected that name none; they are skipped.
    std::vector<std::string> unknownOptions;
    // Why the command line is not usable; empty when it is.
    std::string problem;
};

// Walks the arguments (argument 0 excluded) with the option state machine.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);
// Wraps an argument in double quotes unless it already starts / ends with one.
std::string QuoteRelaunchArgument(const std::string& argument);
// The program to execute: the first relaunch argument without one leading and one trailing quote.
std::string RelaunchProgramPath(const std::string& firstArgument);
// Writes the usage text to standard output.
void PrintUsage();

// The decision the application leaves behind for the entry routine, which acts on it after the
// application object is gone.
struct ProcessState
{
    std::vector<std::string> arguments;
    std::vector<std::string> relaunchArguments;
    bool relaunchRequested = false;
    // Without it a requested relaunch follows a failed update.
    bool updateCompleted = false;
    // The window could not start the update: exit 1, no relaunch.
    bool startFailed = false;
    // Why the run ends without a completed update.
    std::string exitReason;
    // Where the run downloads and installs, chosen once before the application starts.
    std::string workingDirectory = UpdateManager::UpdateManager::DefaultWorkingDirectory;
};
ProcessState& GetProcessState();

class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication() = default;
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

private:
    std::unique_ptr<UpdaterWindow> window;
    std::unique_ptr<UpdaterLookAndFeel> lookAndFeel;
};

// The process entry: parse, check for a display, run the application, then relaunch the product
// in place of this process or return the exit status.
int RunUpdater(int argc, char* argv[]);

} // namespace Velmora::Updater
