// The run's decisions without a window: what the controller tells the window for each status
// the engine announces, when an interrupted download is tried again, and how the process ends
// (exit status, the line on standard error, the product's command line).
#include "UpdaterController.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using Velmora::UpdateManager::ProductStatus;
using Velmora::Updater::UpdaterController;
using Step = UpdaterController::Step;
using Kind = UpdaterController::Ending::Kind;

const char* StepName(Step step)
{
    switch (step)
    {
    case Step::Nothing:
        return "nothing";
    case Step::ShowDownload:
        return "show download";
    case Step::RestartDownload:
        return "restart download";
    case Step::LaunchInstall:
        return "launch install";
    case Step::ShowInstall:
        return "show install";
    case Step::FailUpdate:
        return "fail update";
    case Step::FailInstall:
        return "fail install";
    case Step::Complete:
        return "complete";
    case Step::NotHandled:
        return "not handled";
    }
    return "?";
}

// One thing the window reports; what the controller answers is noted in the trace.
using Input = std::function<void(UpdaterController&, std::vector<std::string>& trace)>;

Input Status(ProductStatus status, const std::string& why = "", bool progressed = false)
{
    return [=](UpdaterController& controller, std::vector<std::string>& trace) {
        trace.push_back(StepName(controller.OnStatus({status, why, progressed})));
    };
}

// The first answer: the product's status in the engine's table (none: not in it).
Input Described(std::optional<ProductStatus> status, const std::string& reason = "")
{
    return [=](UpdaterController& controller, std::vector<std::string>& trace) {
        trace.push_back(controller.ProductDescribed(status, reason) ? "started" : "start failed");
    };
}

// Started, the first download launched.
Input Started()
{
    return Described(ProductStatus::UpdateNeeded);
}

Input QueryNotStarted(const std::string& why)
{
    return [=](UpdaterController& controller, std::vector<std::string>&) { controller.QueryNotStarted(why); };
}

Input DownloadNotLaunched(const std::string& why)
{
    return [=](UpdaterController& controller, std::vector<std::string>&) { controller.DownloadNotLaunched(why); };
}

// The restart's pause is over.
Input PauseOver()
{
    return [](UpdaterController& controller, std::vector<std::string>& trace) {
        trace.push_back(controller.BeginRestart() ? "relaunch" : "no relaunch");
    };
}

Input RestartFailed(const std::string& why)
{
    return [=](UpdaterController& controller, std::vector<std::string>&) { controller.RestartFailed(why); };
}

Input InstallNotLaunched(const std::string& why)
{
    return [=](UpdaterController& controller, std::vector<std::string>&) { controller.InstallFailed(why); };
}

Input ProductMissing()
{
    return [](UpdaterController& controller, std::vector<std::string>&) { controller.ProductMissing(); };
}

Input Closed()
{
    return [](UpdaterController& controller, std::vector<std::string>&) { controller.WindowClosed(); };
}

// The engine's statuses of a download that got as far as the install.
std::vector<Input> DownloadedAndInstalling()
{
    return {Started(), Status(ProductStatus::DownloadInProgress), Status(ProductStatus::InstallerAvailable),
            Status(ProductStatus::InstallInProgress)};
}

std::vector<Input> operator+(std::vector<Input> first, const std::vector<Input>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<Input> Repeated(int times, const std::vector<Input>& inputs)
{
    std::vector<Input> all;
    for (int i = 0; i < times; ++i)
        all = all + inputs;
    return all;
}

std::vector<std::string> RepeatedTrace(int times, const std::vector<std::string>& trace)
{
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i)
        all.insert(all.end(), trace.begin(), trace.end());
    return all;
}

std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const std::vector<std::string> noCommand = {"--product-sku", "prod"};
const std::vector<std::string> withCommand = {"--product-sku", "prod", "--", "/opt/My App/run", "--open", "a b"};
const std::vector<std::string> quotedCommand = {"\"/opt/My App/run\"", "\"--open\"", "\"a b\""};
const std::vector<std::string> quotedCommandAfterFailure =
    quotedCommand + std::vector<std::string>{"--disable-auto-update"};

struct RunCase
{
    const char* name;
    std::vector<std::string> arguments;
    std::vector<Input> inputs;
    // What the window was told, in order.
    std::vector<std::string> trace;
    Kind kind;
    int exitStatus;
    std::string line;
    std::vector<std::string> relaunch;
};

std::ostream& operator<<(std::ostream& out, const RunCase& c)
{
    return out << c.name;
}

class UpdaterControllerRunTest : public ::testing::TestWithParam<RunCase>
{
};

TEST_P(UpdaterControllerRunTest, StatusesLeadToTheEnding)
{
    const RunCase& c = GetParam();
    UpdaterController controller(c.arguments);
    std::vector<std::string> trace;
    // Lines said at once land in the trace between the window's steps.
    controller.SetLineSink([&trace](const std::string& line) { trace.push_back("said " + line); });
    for (const Input& input : c.inputs)
        input(controller, trace);
    EXPECT_EQ(trace, c.trace);

    const UpdaterController::Ending ending = controller.End();
    EXPECT_EQ(ending.kind, c.kind);
    EXPECT_EQ(ending.exitStatus, c.exitStatus);
    EXPECT_EQ(ending.line, c.line);
    EXPECT_EQ(ending.relaunchArguments, c.relaunch);
    EXPECT_EQ(ending.program, c.relaunch.empty() ? "" : "/opt/My App/run");
    // The run is decided exactly when the application should quit on its own.
    EXPECT_EQ(controller.Ended(), c.kind != Kind::Done || controller.UpdateCompleted());
}

const std::vector<std::string> installed = {"started", "show download", "launch install", "show install"};

INSTANTIATE_TEST_SUITE_P(
    Runs, UpdaterControllerRunTest,
    ::testing::Values(
        // Completed updates.
        RunCase{"completed update starts the product as given", withCommand,
                DownloadedAndInstalling() + std::vector<Input>{Status(ProductStatus::InstallComplete), Closed()},
                installed + std::vector<std::string>{"complete"}, Kind::Relaunch, 0, "", quotedCommand},
        RunCase{"completed update without a product command line ends quietly",
                noCommand,
                DownloadedAndInstalling() + std::vector<Input>{Status(ProductStatus::InstallComplete)},
                installed + std::vector<std::string>{"complete"},
                Kind::Done,
                0,
                "",
                {}},
        RunCase{"install announced again after the launch is not launched twice", withCommand,
                DownloadedAndInstalling() + std::vector<Input>{Status(ProductStatus::InstallerAvailable),
                                                               Status(ProductStatus::InstallComplete)},
                installed + std::vector<std::string>{"nothing", "complete"}, Kind::Relaunch, 0, "", quotedCommand},

        // Failed downloads: the product is started again, told not to update.
        RunCase{"failed download starts the product without updates",
                withCommand,
                {Started(), Status(ProductStatus::DownloadInProgress),
                 Status(ProductStatus::DownloadError, "http://127.0.0.1:9/p.zip answered 404 Not Found")},
                {"started", "show download", "fail update"},
                Kind::Relaunch,
                0,
                "velmora-updater: the download of prod failed: http://127.0.0.1:9/p.zip answered 404 Not Found",
                quotedCommandAfterFailure},
        RunCase{"failed download without a product command line says why",
                noCommand,
                {Started(), Status(ProductStatus::DownloadError, "http://127.0.0.1:9/p.zip answered 404 Not Found")},
                {"started", "fail update"},
                Kind::NoProductCommand,
                1,
                "velmora-updater: the download of prod failed: http://127.0.0.1:9/p.zip answered 404 Not Found; no "
                "product command line to start",
                {}},
        RunCase{"engine error before the install is a failed download",
                noCommand,
                {Started(), Status(ProductStatus::Error)},
                {"started", "fail update"},
                Kind::NoProductCommand,
                1,
                "velmora-updater: the download of prod failed; no product command line to start",
                {}},
        RunCase{"credentials in a reason are hidden",
                noCommand,
                {Started(), Status(ProductStatus::DownloadError, "http://ann:secret@host/p.zip answered 403")},
                {"started", "fail update"},
                Kind::NoProductCommand,
                1,
                "velmora-updater: the download of prod failed: http://***@host/p.zip answered 403; no product "
                "command line to start",
                {}},

        // Interrupted downloads.
        RunCase{"five attempts that get no further are tried again, the sixth ends the update",
                noCommand,
                std::vector<Input>{Started()} +
                    Repeated(5, {Status(ProductStatus::DownloadInterrupted, "cut"), PauseOver()}) +
                    std::vector<Input>{Status(ProductStatus::DownloadInterrupted, "connection reset")},
                std::vector<std::string>{"started"} + RepeatedTrace(5, {"restart download", "relaunch"}) +
                    std::vector<std::string>{"fail update"},
                Kind::NoProductCommand,
                1,
                "velmora-updater: the download of prod was interrupted 6 times without getting further: connection "
                "reset; no product command line to start",
                {}},
        RunCase{
            "attempts that move the file on are tried again without limit", withCommand,
            std::vector<Input>{Started()} +
                Repeated(8, {Status(ProductStatus::DownloadInterrupted, "cut", true), PauseOver()}) +
                std::vector<Input>{Status(ProductStatus::InstallerAvailable), Status(ProductStatus::InstallComplete)},
            std::vector<std::string>{"started"} + RepeatedTrace(8, {"restart download", "relaunch"}) +
                std::vector<std::string>{"launch install", "complete"},
            Kind::Relaunch, 0, "", quotedCommand},
        RunCase{
            "a download that runs again starts the count afresh", withCommand,
            std::vector<Input>{Started()} + Repeated(5, {Status(ProductStatus::DownloadPaused), PauseOver()}) +
                std::vector<Input>{Status(ProductStatus::DownloadInProgress)} +
                Repeated(5, {Status(ProductStatus::DownloadPaused), PauseOver()}) +
                std::vector<Input>{Status(ProductStatus::InstallerAvailable), Status(ProductStatus::InstallComplete)},
            std::vector<std::string>{"started"} + RepeatedTrace(5, {"restart download", "relaunch"}) +
                std::vector<std::string>{"show download"} + RepeatedTrace(5, {"restart download", "relaunch"}) +
                std::vector<std::string>{"launch install", "complete"},
            Kind::Relaunch, 0, "", quotedCommand},
        RunCase{"one restart at a time while the pause lasts",
                withCommand,
                {Started(), Status(ProductStatus::DownloadInterrupted), Status(ProductStatus::DownloadPaused),
                 Status(ProductStatus::DownloadInterrupted), PauseOver(), Status(ProductStatus::InstallerAvailable),
                 Status(ProductStatus::InstallComplete)},
                {"started", "restart download", "nothing", "nothing", "relaunch", "launch install", "complete"},
                Kind::Relaunch,
                0,
                "",
                quotedCommand},
        RunCase{"a run decided during the pause is not restarted",
                withCommand,
                {Started(), Status(ProductStatus::DownloadInterrupted), ProductMissing(), PauseOver()},
                {"started", "restart download", "no relaunch"},
                Kind::Relaunch,
                0,
                "velmora-updater: product prod is no longer in the product table",
                quotedCommandAfterFailure},
        RunCase{"a restart that cannot be launched ends the update",
                noCommand,
                {Started(), Status(ProductStatus::DownloadInterrupted), PauseOver(), RestartFailed("disk full")},
                {"started", "restart download", "relaunch"},
                Kind::NoProductCommand,
                1,
                "velmora-updater: the download of prod could not be restarted: disk full; no product command line "
                "to start",
                {}},

        // Failed installs wait for the user and say why at once; quitting then starts nothing
        // and ends the run as failed.
        RunCase{"failed install offers the choice, says why at once and quitting fails the run",
                withCommand,
                DownloadedAndInstalling() +
                    std::vector<Input>{Status(ProductStatus::Error, "the package is damaged"), Closed()},
                installed + std::vector<std::string>{"said velmora-updater: the install of prod failed: the package is "
                                                     "damaged",
                                                     "fail install"},
                Kind::Done,
                1,
                "",
                {}},
        RunCase{"installer lost after the install began fails the install",
                withCommand,
                DownloadedAndInstalling() + std::vector<Input>{Status(ProductStatus::UpdateNeeded), Closed()},
                installed +
                    std::vector<std::string>{"said velmora-updater: the install of prod failed", "fail install"},
                Kind::Done,
                1,
                "",
                {}},
        RunCase{"install that cannot be launched fails the install",
                withCommand,
                {Started(), Status(ProductStatus::InstallerAvailable),
                 InstallNotLaunched("the installer of prod is not available"), Closed()},
                {"started", "launch install",
                 "said velmora-updater: the install of prod failed: the installer of prod is not available"},
                Kind::Done,
                1,
                "",
                {}},
        RunCase{"install by hand that completes after a failed one starts the product", withCommand,
                DownloadedAndInstalling() + std::vector<Input>{Status(ProductStatus::Error, "helper refused"),
                                                               Status(ProductStatus::InstallInProgress),
                                                               Status(ProductStatus::InstallComplete)},
                installed + std::vector<std::string>{"said velmora-updater: the install of prod failed: helper refused",
                                                     "fail install", "show install", "complete"},
                Kind::Relaunch, 0, "", quotedCommand},

        // Closed by the user, and statuses with no answer.
        RunCase{"window closed during the download says so and starts nothing",
                withCommand,
                {Started(), Status(ProductStatus::DownloadInProgress), Closed()},
                {"started", "show download"},
                Kind::Done,
                0,
                "velmora-updater: the window was closed before the update of prod completed",
                {}},
        RunCase{"unhandled status decides nothing",
                withCommand,
                {Started(), Status(ProductStatus::InstallerStart), Status(ProductStatus::UninstallComplete), Closed()},
                {"started", "not handled", "not handled"},
                Kind::Done,
                0,
                "velmora-updater: the window was closed before the update of prod completed",
                {}},
        RunCase{"application gone without any decision",
                withCommand,
                {},
                {},
                Kind::Done,
                0,
                "velmora-updater: the update of prod did not complete",
                {}},
        RunCase{"product gone from the table during the run",
                noCommand,
                {Started(), ProductMissing()},
                {"started"},
                Kind::NoProductCommand,
                1,
                "velmora-updater: product prod is no longer in the product table; no product command line to start",
                {}},

        // Starts that fail: exit 1, nothing started, whatever the command line.
        RunCase{"product the server does not know",
                withCommand,
                {Described(ProductStatus::Unknown, "the server does not know product prod"), Closed()},
                {"start failed"},
                Kind::StartFailed,
                1,
                "velmora-updater: the server does not know product prod",
                {}},
        RunCase{"unusable description without the engine's reason",
                withCommand,
                {Described(ProductStatus::Error)},
                {"start failed"},
                Kind::StartFailed,
                1,
                "velmora-updater: no usable description of product prod",
                {}},
        RunCase{"product missing from the table at the start",
                withCommand,
                {Described(std::nullopt)},
                {"start failed"},
                Kind::StartFailed,
                1,
                "velmora-updater: product prod is not in the product table",
                {}},
        RunCase{"first download that cannot be launched",
                withCommand,
                {Described(ProductStatus::UpdateNeeded), DownloadNotLaunched("no usable file name")},
                {"started"},
                Kind::StartFailed,
                1,
                "velmora-updater: could not start the download of prod: no usable file name",
                {}},
        RunCase{"query that could not be started",
                noCommand,
                {QueryNotStarted("Resource temporarily unavailable")},
                {},
                Kind::StartFailed,
                1,
                "velmora-updater: could not ask for product prod: Resource temporarily unavailable",
                {}}));

TEST(UpdaterControllerCommandLineTest, SkippedArgumentsAndUnusableCommandLinesAreNamed)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::vector<std::string> skipped;
        std::string usage;
    };
    const Case cases[] = {
        {{"--product-sku", "prod", "-v", "stray", "--", "-x"},
         {"velmora-updater: unknown option -v", "velmora-updater: unexpected argument stray"},
         ""},
        {{"--server", "http://ann:secret@host/"}, {}, "velmora-updater: no product given (--product-sku SKU)"},
        {{"--verbose", "--product-sku"},
         {"velmora-updater: unknown option --verbose"},
         "velmora-updater: option --product-sku needs a value"},
    };
    for (const Case& c : cases)
    {
        const UpdaterController controller(c.arguments);
        EXPECT_EQ(controller.SkippedArgumentLines(), c.skipped) << c.arguments.front();
        EXPECT_EQ(controller.UsageLine(), c.usage) << c.arguments.front();
    }
}

TEST(UpdaterControllerCommandLineTest, TheRunTakesItsSettingsFromTheOneParse)
{
    UpdaterController controller(
        {"--product-sku", "prod", "--server", "http://127.0.0.1:8080", "--affinity", "staging", "--", "/bin/p"});
    EXPECT_EQ(controller.GetCommandLine().sku, "prod");
    EXPECT_EQ(controller.GetCommandLine().server, "http://127.0.0.1:8080");
    EXPECT_EQ(controller.GetCommandLine().affinity, "staging");
    EXPECT_EQ(controller.GetWorkingDirectory(), "/tmp/Velmora");
    controller.SetWorkingDirectory("/home/ann/.cache/Velmora");
    EXPECT_EQ(controller.GetWorkingDirectory(), "/home/ann/.cache/Velmora");
}

TEST(UpdaterControllerFailureDetailTest, ReasonsBecomeSentencesForTheWindow)
{
    struct Case
    {
        std::string reason;
        std::string sentence;
    };
    const Case cases[] = {
        {"cannot move \"/p/a.txt\" aside: Permission denied", "Cannot move \"/p/a.txt\" aside: Permission denied."},
        {"Already a sentence.", "Already a sentence."},
        {"why?", "Why?"},
        {"http://ann:secret@host/p.zip answered 403", "http://***@host/p.zip answered 403."},
        {"\xC3\xA9"
         "chec de l'installation",
         "\xC3\xA9"
         "chec de l'installation."},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpdaterController::Sentence(c.reason), c.sentence) << c.reason;

    // The window shows the engine's reason, or says there was none.
    UpdaterController controller(withCommand);
    controller.SetLineSink([](const std::string&) {});
    EXPECT_EQ(controller.GetFailureDetail(), "");
    controller.InstallFailed("");
    EXPECT_EQ(controller.GetFailureDetail(), "the installer ended without giving a reason");
    controller.InstallFailed("disk full");
    EXPECT_EQ(controller.GetFailureDetail(), "disk full");
}

TEST(UpdaterControllerCommandLineTest, ProgramThatCannotStartIsNamedWithoutCredentials)
{
    EXPECT_EQ(UpdaterController::CannotStartLine("/opt/p/run", "No such file or directory"),
              "velmora-updater: cannot start /opt/p/run: No such file or directory");
    EXPECT_EQ(UpdaterController::ErrorLine("cannot reach http://u:p@h/: refused"),
              "velmora-updater: cannot reach http://***@h/: refused");
}

} // namespace
