#pragma once

#include "CommandLine.h"
#include "records/ProductStatus.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Updater
{

// The run's decisions, kept apart from the window that shows them so that they are tested
// without a display: the command line, read once; what each status of the product asks for;
// when an interrupted download is tried again; why the run ends, in the one line standard
// error gets; and the product's command line started in place of the updater.
class UpdaterController
{
public:
    // Attempts in a row that got the download no further before the update is given up.
    static constexpr int maxRestarts = 5;

    // What the window does about a status of the product.
    enum class Step
    {
        Nothing,
        // "Downloading latest version..." and the download's progress.
        ShowDownload,
        // The download is launched again after a short pause; BeginRestart when it is over.
        RestartDownload,
        // The silent install is launched, once; InstallFailed when that fails.
        LaunchInstall,
        // "Install in progress..." and the install's progress.
        ShowInstall,
        // "Update failed.": the run ends and the product is started again.
        FailUpdate,
        // "Install failed." and the buttons: the user decides.
        FailInstall,
        // The downloaded files go and the run ends with the updated product.
        Complete,
        // "Update status not handled: <n>".
        NotHandled,
    };

    // What the window found in the engine when it announced a change of the product.
    struct Report
    {
        UpdateManager::ProductStatus status = UpdateManager::ProductStatus::Unknown;
        // The record's reason for a failed download or install; may be empty.
        std::string failureReason;
        // The engine's LastDownloadAttemptProgressed for the product.
        bool attemptProgressed = false;
    };

    // How the process ends once the application is gone.
    struct Ending
    {
        enum class Kind
        {
            // The update never started: no relaunch.
            StartFailed,
            // The product's command line replaces this process.
            Relaunch,
            // The product should be started again, but the command line names none.
            NoProductCommand,
            // Nothing is started.
            Done,
        };
        Kind kind = Kind::Done;
        // Unless the product replaces this process.
        int exitStatus = 0;
        // For standard error; empty when there is nothing to say.
        std::string line;
        // The product's command line (Relaunch only) and the program it names.
        std::vector<std::string> relaunchArguments;
        std::string program;
    };

    // arguments: the process's, argument 0 excluded.
    explicit UpdaterController(const std::vector<std::string>& arguments);

    const CommandLine& GetCommandLine() const { return m_commandLine; }
    // Lines for the arguments the command line skips; the run goes on without them.
    std::vector<std::string> SkippedArgumentLines() const;
    // Why the command line cannot be used, as a line; empty when it can.
    std::string UsageLine() const;
    // A line for standard error, in the one form every run that ends early uses. Reasons may
    // quote URLs, whose credentials are hidden.
    static std::string ErrorLine(const std::string& reason);
    // A reason as a sentence for the window: capital first letter, closing full stop.
    static std::string Sentence(const std::string& reason);

    // Where lines that cannot wait for the end of the run go (a failed install, which waits
    // for the user); standard error unless set.
    using LineSink = std::function<void(const std::string& line)>;
    void SetLineSink(LineSink sink) { m_lineSink = std::move(sink); }
    // Says a line at once, through the sink.
    void Say(const std::string& line) const;

    // Where the run downloads and installs; chosen once before the window exists.
    const std::string& GetWorkingDirectory() const { return m_workingDirectory; }
    void SetWorkingDirectory(const std::string& directory) { m_workingDirectory = directory; }

    // The run's reports during the start, before or after the window exists: the first query
    // could not be run (why: the system's reason); the answer is in, status being the product's
    // (none when the engine's table lacks it) and reason the engine's when the description is
    // unusable, false when the start failed; the first download could not be launched.
    void QueryNotStarted(const std::string& why);
    bool ProductDescribed(const std::optional<UpdateManager::ProductStatus>& status, const std::string& reason);
    void DownloadNotLaunched(const std::string& why);

    // The window's reports during the run.
    Step OnStatus(const Report& report);
    // The product is gone from the engine's table.
    void ProductMissing();
    // why: the engine's reason, when it has one. Said at once on standard error and in the
    // log: the window may stay open for long.
    void InstallFailed(const std::string& why);
    // The pause before a restart is over: false when the run was decided meanwhile.
    bool BeginRestart();
    void RestartFailed(const std::string& why);
    // Closing the window is the user's choice only when nothing else decided the run.
    void WindowClosed();

    // The run is decided and the application is to quit.
    bool Ended() const { return m_ended; }
    bool HasStartFailed() const { return m_startFailed; }
    bool RelaunchRequested() const { return m_relaunch && !m_startFailed; }
    bool UpdateCompleted() const { return m_completed; }
    const std::string& GetExitReason() const { return m_exitReason; }
    bool HasInstallFailed() const { return m_installFailed; }
    // Why the update or the install failed, for the window; empty until one did.
    const std::string& GetFailureDetail() const { return m_failureDetail; }

    Ending End() const;
    // The line when the product's program could not be executed.
    static std::string CannotStartLine(const std::string& program, const std::string& error);

private:
    void StartFailed(const std::string& reason);
    void FailUpdate(const std::string& reason);

    CommandLine m_commandLine;
    std::string m_workingDirectory;
    bool m_installStarted = false;
    int m_restarts = 0;
    // A restart is waiting out its pause.
    bool m_restartPending = false;
    bool m_ended = false;
    bool m_startFailed = false;
    bool m_relaunch = false;
    bool m_completed = false;
    // Stays set once an install failed, even when a later install by hand completes.
    bool m_installFailed = false;
    std::string m_exitReason;
    std::string m_failureDetail;
    LineSink m_lineSink;
};

} // namespace Velmora::Updater
