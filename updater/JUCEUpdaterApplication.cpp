#include "JUCEUpdaterApplication.h"

#include "CLog.h"
#include "SkuLock.h"
#include "engine/WorkingDirectoryChoice.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace Velmora::Updater
{

namespace
{
// The application object is made by JUCE through a plain function; it reaches the run's
// controller, which lives in RunUpdater, and the run begun there through these.
UpdaterController* runController = nullptr;
std::unique_ptr<UpdateRun> startedRun;

// How long the start waits for the server's answer before it builds the window: answered in
// time, the download is under way while JUCE and the window are made; otherwise the window
// comes up at most this much later and the answer is taken when it arrives.
constexpr std::chrono::milliseconds quickStartWait{100};

// One line on standard error, after whatever standard output holds so far.
void WriteLine(const std::string& line)
{
    std::cout.flush();
    std::cerr << line << std::endl;
}

juce::JUCEApplicationBase* CreateApplication()
{
    return new JUCEUpdaterApplication(*runController, std::move(startedRun));
}

// JUCE needs an X display from its first step on and crashes without one.
bool DisplayAvailable()
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
        return false;
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

// Logging stays silent unless the environment asks for it.
void ConfigureLogFromEnvironment()
{
    const char* file = std::getenv("VELMORA_LOG_CONFIG");
    const char* shorthand = std::getenv("VELMORA_LOG");
    const bool haveShorthand = shorthand != nullptr && *shorthand != '\0';
    if (file != nullptr && *file != '\0')
    {
        if (haveShorthand)
            WriteLine(UpdaterController::ErrorLine("VELMORA_LOG is ignored, VELMORA_LOG_CONFIG is set"));
        CLog::Instance().LoadConfiguration(file, false, true);
        return;
    }
    if (!haveShorthand)
        return;

    std::vector<std::string> rejected;
    const std::string lines = CLog::ShorthandConfiguration(shorthand, rejected);
    if (!rejected.empty())
    {
        std::string line = "VELMORA_LOG: ignoring";
        for (const std::string& item : rejected)
            line += " \"" + item + "\"";
        WriteLine(UpdaterController::ErrorLine(
            line +
            " (expected CATEGORY:LEVEL,... with LEVEL one of debug, info, notice, warning, error, except, assert)"));
    }
    if (!lines.empty())
        CLog::Instance().LoadConfigurationText(lines, false);
}
} // namespace

JUCEUpdaterApplication::JUCEUpdaterApplication(UpdaterController& runController, std::unique_ptr<UpdateRun> begunRun)
    : controller(runController), run(std::move(begunRun))
{
}

JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    lookAndFeel.reset();
    window.reset();
}

const juce::String JUCEUpdaterApplication::getApplicationName()
{
    return "Updater";
}

const juce::String JUCEUpdaterApplication::getApplicationVersion()
{
    return "2.3.0.278";
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String& /*commandLine*/)
{
    // The controller read the real argument vector, not JUCE's joined string: an argument with
    // blanks stays one.
    VELMORA_LOG("init", LogLevel::Info, "Building the window");
    lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    lookAndFeel->setColour(juce::ProgressBar::foregroundColourId, juce::Colour(UpdaterLookAndFeel::progressForeground));
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());

    window =
        run ? std::make_unique<UpdaterWindow>(controller, std::move(run)) : std::make_unique<UpdaterWindow>(controller);
    // Ends the message loop before the update began; the controller knows why.
    if (!window->Start())
        quit();
    VELMORA_LOG("init", LogLevel::Info, "Window shown");
}

void JUCEUpdaterApplication::shutdown()
{
    window.reset();
    // Components still on the desktop must drop the style before the application destroys it.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String& /*commandLine*/)
{
}

int RunUpdater(int argc, char* argv[])
{
    UpdaterController controller(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    const CommandLine& commandLine = controller.GetCommandLine();

    // Usage errors are reported the same with or without a display.
    for (const std::string& line : controller.SkippedArgumentLines())
        WriteLine(line);
    if (!commandLine.usable)
    {
        PrintUsage();
        WriteLine(controller.UsageLine());
        return 1;
    }
    // After the usage check: a configured output file would take the usage text otherwise.
    ConfigureLogFromEnvironment();
    if (!DisplayAvailable())
    {
        WriteLine(UpdaterController::ErrorLine("no X display available (DISPLAY is unset or cannot be opened); "
                                               "the updater needs a graphical session"));
        return 1;
    }

    // The folder of the whole run, decided once: /tmp/Velmora, unless another user holds that
    // name; then the user's own folder, which nobody else can take, and the user is told.
    const UpdateManager::WorkingDirectoryChoice folder = UpdateManager::ChooseWorkingDirectory();
    if (!folder.result)
    {
        WriteLine(UpdaterController::ErrorLine(folder.result.reason));
        return 1;
    }
    if (folder.FellBack())
        WriteLine(UpdaterController::ErrorLine(folder.Notice()));
    controller.SetWorkingDirectory(folder.path);

    // Before anything is shown or fetched: a second updater of the product touches nothing.
    static SkuLock lock;
    const Result locked = lock.Acquire(controller.GetWorkingDirectory(), commandLine.sku);
    if (!locked)
    {
        WriteLine(UpdaterController::ErrorLine(locked.reason));
        return 1;
    }

    // The server is asked, and the download launched once it answers, before JUCE and the
    // window are built: the first byte does not wait for fonts and a frame.
    startedRun = std::make_unique<UpdateRun>(controller);
    const bool startFailed =
        !startedRun->BeginQuery() || (startedRun->WaitForAnswer(quickStartWait) && !startedRun->FinishStart());
    if (!startFailed)
    {
        runController = &controller;
        juce::JUCEApplicationBase::createInstance = &CreateApplication;
        juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
        runController = nullptr;
    }
    startedRun.reset();

    UpdaterController::Ending ending = controller.End();
    switch (ending.kind)
    {
    case UpdaterController::Ending::Kind::StartFailed:
        WriteLine(ending.line);
        return ending.exitStatus;
    case UpdaterController::Ending::Kind::Relaunch: {
        std::vector<char*> relaunchArgv;
        for (std::string& argument : ending.relaunchArguments)
            relaunchArgv.push_back(argument.data());
        relaunchArgv.push_back(nullptr);
        VELMORA_LOG("relaunch", LogLevel::Info, "Starting " << ending.program);
        if (!ending.line.empty())
            WriteLine(ending.line);
        std::cout.flush();
        execv(ending.program.c_str(), relaunchArgv.data());
        const int error = errno;
        VELMORA_LOG("relaunch", LogLevel::Error, "Could not start " << ending.program << ": " << std::strerror(error));
        WriteLine(UpdaterController::CannotStartLine(ending.program, std::strerror(error)));
        return 1;
    }
    case UpdaterController::Ending::Kind::NoProductCommand:
        VELMORA_LOG("relaunch", LogLevel::Notice, "The update failed and no product command line was given");
        WriteLine(ending.line);
        break;
    case UpdaterController::Ending::Kind::Done:
        if (!ending.line.empty())
            WriteLine(ending.line);
        break;
    }
    CLog::Kill();
    return ending.exitStatus;
}

} // namespace Velmora::Updater
