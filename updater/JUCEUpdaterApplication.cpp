#include "JUCEUpdaterApplication.h"

#include "CLog.h"
#include "HideUrlCredentials.h"
#include "SkuLock.h"
#include "engine/WorkingDirectoryChoice.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace Velmora::Updater
{

namespace
{
const char* const disableAutoUpdate = "--disable-auto-update";

enum class ParseState
{
    ExpectOption,
    ExpectSku,
    ExpectServer,
    ExpectAffinity,
    Relaunch,
};

// One line on standard error for every run that ends without starting the product. Reasons
// quote the URLs they failed on, which may carry credentials.
void ReportFailure(const std::string& reason)
{
    std::cout.flush();
    std::cerr << "velmora-updater: " << HideUrlCredentials(reason) << std::endl;
}

// What the user must know although the run goes on, in the same form.
void ReportNotice(const std::string& text)
{
    ReportFailure(text);
}

juce::JUCEApplicationBase* CreateApplication()
{
    return new JUCEUpdaterApplication();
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
            std::cerr << "updater: VELMORA_LOG is ignored, VELMORA_LOG_CONFIG is set" << std::endl;
        CLog::Instance().LoadConfiguration(file, false, true);
        return;
    }
    if (!haveShorthand)
        return;

    std::vector<std::string> rejected;
    const std::string lines = CLog::ShorthandConfiguration(shorthand, rejected);
    if (!rejected.empty())
    {
        std::cerr << "updater: VELMORA_LOG: ignoring";
        for (const std::string& item : rejected)
            std::cerr << " \"" << HideUrlCredentials(item) << "\"";
        std::cerr << " (expected CATEGORY:LEVEL,... with LEVEL one of debug, info, notice, warning, error, "
                     "except, assert)"
                  << std::endl;
    }
    if (!lines.empty())
        CLog::Instance().LoadConfigurationText(lines, false);
}
} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine result;
    ParseState state = ParseState::ExpectOption;
    for (const std::string& argument : arguments)
    {
        switch (state)
        {
        case ParseState::ExpectOption:
            if (argument == "--product-sku")
                state = ParseState::ExpectSku;
            else if (argument == "--server")
                state = ParseState::ExpectServer;
            else if (argument == "--affinity")
                state = ParseState::ExpectAffinity;
            else if (argument == "--")
                state = ParseState::Relaunch;
            else
                result.unknownOptions.push_back(argument);
            break;
        case ParseState::ExpectSku:
            result.sku = argument;
            state = ParseState::ExpectOption;
            break;
        case ParseState::ExpectServer:
            result.server = argument;
            state = ParseState::ExpectOption;
            break;
        case ParseState::ExpectAffinity:
            result.affinity = argument;
            state = ParseState::ExpectOption;
            break;
        case ParseState::Relaunch:
            result.relaunchArguments.push_back(QuoteRelaunchArgument(argument));
            break;
        }
    }
    result.usable = (state == ParseState::ExpectOption || state == ParseState::Relaunch) && !result.sku.empty();
    if (state == ParseState::ExpectSku)
        result.problem = "option --product-sku needs a value";
    else if (state == ParseState::ExpectServer)
        result.problem = "option --server needs a value";
    else if (state == ParseState::ExpectAffinity)
        result.problem = "option --affinity needs a value";
    else if (result.sku.empty())
        result.problem = "no product given (--product-sku SKU)";
    return result;
}

std::string QuoteRelaunchArgument(const std::string& argument)
{
    if (argument.empty())
        return "\"\"";
    std::string quoted = argument;
    if (quoted.front() != '"')
        quoted.insert(quoted.begin(), '"');
    if (quoted.back() != '"')
        quoted.push_back('"');
    return quoted;
}

std::string RelaunchProgramPath(const std::string& firstArgument)
{
    std::string path = firstArgument;
    if (!path.empty() && path.front() == '"')
        path.erase(path.begin());
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

void PrintUsage()
{
    std::cout << "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG "
                 "[RELAUNCH_ARG ...]]"
              << std::endl;
    std::cout << "Example: updater --product-sku myproduct --affinity staging -- \"/Application/Velmora/My "
                 "Product.app\" myarg1 myarg2"
              << std::endl;
}

ProcessState& GetProcessState()
{
    static ProcessState state;
    return state;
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
    // The real argument vector, not JUCE's joined string: an argument with blanks stays one.
    ProcessState& process = GetProcessState();
    CommandLine commandLine = ParseCommandLine(process.arguments);
    if (!commandLine.usable)
    {
        PrintUsage();
        std::exit(1);
    }
    process.relaunchArguments = commandLine.relaunchArguments;

    lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    lookAndFeel->setColour(juce::ProgressBar::foregroundColourId, juce::Colour(UpdaterLookAndFeel::progressForeground));
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());

    window = std::make_unique<UpdaterWindow>(commandLine.sku, commandLine.server, commandLine.affinity,
                                             process.workingDirectory);
    if (!window->Start())
    {
        // Ends the message loop before the update began; shutdown must not relaunch.
        process.startFailed = true;
        quit();
    }
}

void JUCEUpdaterApplication::shutdown()
{
    ProcessState& process = GetProcessState();
    if (window != nullptr)
    {
        // The start decision may come after initialise, once the first answer is in.
        if (window->startFailed)
            process.startFailed = true;
        process.relaunchRequested = window->relaunchOnExit && !process.startFailed;
        process.updateCompleted = window->updateCompleted;
        process.exitReason = window->exitReason;
        // The flag is only an argument of the product's command line, never a program of its own.
        if (!window->updateCompleted && !process.relaunchArguments.empty())
            process.relaunchArguments.push_back(disableAutoUpdate);
        window.reset();
    }
    // Components still on the desktop must drop the style before the application destroys it.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String& /*commandLine*/)
{
}

int RunUpdater(int argc, char* argv[])
{
    ProcessState& process = GetProcessState();
    process.arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);

    // Usage errors are reported the same with or without a display.
    const CommandLine commandLine = ParseCommandLine(process.arguments);
    // Skipped as before (the run goes on), but a mistyped option must not pass unseen.
    for (const std::string& unknown : commandLine.unknownOptions)
        ReportFailure((unknown.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + unknown);
    if (!commandLine.usable)
    {
        PrintUsage();
        ReportFailure(commandLine.problem);
        return 1;
    }
    // After the usage check: a configured output file would take the usage text otherwise.
    ConfigureLogFromEnvironment();
    if (!DisplayAvailable())
    {
        std::cerr << "updater: no X display available (DISPLAY is unset or cannot be opened); "
                     "the updater needs a graphical session"
                  << std::endl;
        return 1;
    }

    // The folder of the whole run, decided once: /tmp/Velmora, unless another user holds that
    // name; then the user's own folder, which nobody else can take, and the user is told.
    const UpdateManager::WorkingDirectoryChoice folder = UpdateManager::ChooseWorkingDirectory();
    if (!folder.result)
    {
        ReportFailure(folder.result.reason);
        return 1;
    }
    if (folder.FellBack())
        ReportNotice(folder.Notice());
    process.workingDirectory = folder.path;

    // Before anything is shown or fetched: a second updater of the product touches nothing.
    static SkuLock lock;
    const UpdateManager::UpdateManager::Result locked = lock.Acquire(process.workingDirectory, commandLine.sku);
    if (!locked)
    {
        ReportFailure(locked.reason);
        return 1;
    }

    juce::JUCEApplicationBase::createInstance = &CreateApplication;
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (process.startFailed)
    {
        ReportFailure(process.exitReason.empty() ? "the update of " + commandLine.sku + " could not start"
                                                 : process.exitReason);
        return 1;
    }

    if (process.relaunchRequested && !process.relaunchArguments.empty())
    {
        const std::string program = RelaunchProgramPath(process.relaunchArguments.front());
        std::vector<char*> relaunchArgv;
        for (std::string& argument : process.relaunchArguments)
            relaunchArgv.push_back(argument.data());
        relaunchArgv.push_back(nullptr);
        std::cout.flush();
        execv(program.c_str(), relaunchArgv.data());
        const int error = errno;
        VELMORA_LOG("relaunch", LogLevel::Error, "Could not start " << program << ": " << std::strerror(error));
        ReportFailure("cannot start " + program + ": " + std::strerror(error));
        return 1;
    }
    if (process.relaunchRequested && !process.updateCompleted)
    {
        VELMORA_LOG("relaunch", LogLevel::Notice, "The update failed and no product command line was given");
        ReportFailure(
            (process.exitReason.empty() ? "the update of " + commandLine.sku + " failed" : process.exitReason) +
            "; no product command line to start");
        CLog::Kill();
        return 1;
    }
    // Closed by the user before a decision: the product is not started, and the caller is told why.
    if (!process.relaunchRequested && !process.updateCompleted)
        ReportFailure(process.exitReason.empty() ? "the update of " + commandLine.sku + " did not complete"
                                                 : process.exitReason);

    CLog::Kill();
    return 0;
}

} // namespace Velmora::Updater
