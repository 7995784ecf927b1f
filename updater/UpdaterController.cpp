#include "UpdaterController.h"

#include "CLog.h"
#include "HideUrlCredentials.h"
#include "engine/UpdateManager.h"

#include <cctype>
#include <iostream>

namespace Velmora::Updater
{

using UpdateManager::ProductStatus;

namespace
{
// Tells a product started after a failed update not to start the updater again at once.
const char* const disableAutoUpdate = "--disable-auto-update";

// ": why" when there is a reason to add.
std::string Because(const std::string& why)
{
    return why.empty() ? std::string() : ": " + why;
}
} // namespace

UpdaterController::UpdaterController(const std::vector<std::string>& arguments)
    : m_commandLine(ParseCommandLine(arguments)),
      m_workingDirectory(UpdateManager::UpdateManager::DefaultWorkingDirectory)
{
}

std::vector<std::string> UpdaterController::SkippedArgumentLines() const
{
    std::vector<std::string> lines;
    // Skipped (the run goes on), but a mistyped option must not pass unseen.
    for (const std::string& unknown : m_commandLine.unknownOptions)
        lines.push_back(ErrorLine((unknown.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + unknown));
    return lines;
}

std::string UpdaterController::UsageLine() const
{
    return m_commandLine.usable ? std::string() : ErrorLine(m_commandLine.problem);
}

std::string UpdaterController::ErrorLine(const std::string& reason)
{
    return "velmora-updater: " + HideUrlCredentials(reason);
}

std::string UpdaterController::Sentence(const std::string& reason)
{
    std::string sentence = HideUrlCredentials(reason);
    if (sentence.empty())
        return sentence;
    // A URL keeps its case: its scheme is not a word.
    if (sentence.substr(0, sentence.find(' ')).find("://") == std::string::npos)
        sentence.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence.front())));
    if (sentence.back() != '.' && sentence.back() != '!' && sentence.back() != '?')
        sentence += '.';
    return sentence;
}

void UpdaterController::Say(const std::string& line) const
{
    if (m_lineSink)
    {
        m_lineSink(line);
        return;
    }
    std::cout.flush();
    std::cerr << line << std::endl;
}

void UpdaterController::QueryNotStarted(const std::string& why)
{
    const std::string& sku = m_commandLine.sku;
    VELMORA_LOG("init", LogLevel::Error, "Could not ask for product " << sku << ": " << why);
    StartFailed("could not ask for product " + sku + ": " + why);
}

bool UpdaterController::ProductDescribed(const std::optional<ProductStatus>& status, const std::string& reason)
{
    const std::string& sku = m_commandLine.sku;
    if (!status)
    {
        VELMORA_LOG("init", LogLevel::Error, "Product " << sku << " is not in the product table");
        StartFailed("product " + sku + " is not in the product table");
        return false;
    }
    if (*status == ProductStatus::Unknown || *status == ProductStatus::Error)
    {
        VELMORA_LOG("init", LogLevel::Error, "No usable description of product " << sku);
        StartFailed(reason.empty() ? "no usable description of product " + sku : reason);
        return false;
    }
    return true;
}

void UpdaterController::DownloadNotLaunched(const std::string& why)
{
    const std::string& sku = m_commandLine.sku;
    VELMORA_LOG("init", LogLevel::Error, "Could not launch the download of " << sku);
    StartFailed("could not start the download of " + sku + Because(why));
}

UpdaterController::Step UpdaterController::OnStatus(const Report& report)
{
    const std::string& sku = m_commandLine.sku;
    switch (report.status)
    {
    case ProductStatus::UpdateNeeded:
        // Once the install has begun, a record needing its download again lost its installer:
        // nothing would fetch it, so the run is decided instead of waiting.
        if (m_installStarted)
        {
            InstallFailed(report.failureReason);
            return Step::FailInstall;
        }
        [[fallthrough]];
    case ProductStatus::DownloadInProgress:
        m_restarts = 0;
        return Step::ShowDownload;

    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
        // One restart at a time: the status may be announced again while one waits.
        if (m_restartPending)
            return Step::Nothing;
        // Only attempts that got no further than the ones before count: a link that breaks
        // often but moves the file on each time still completes the update.
        if (report.attemptProgressed || m_restarts++ < maxRestarts)
        {
            VELMORA_LOG("download", LogLevel::Notice,
                        "Restarting the download of " << sku << " (" << m_restarts << " of " << maxRestarts << ")");
            m_restartPending = true;
            return Step::RestartDownload;
        }
        FailUpdate("the download of " + sku + " was interrupted " + std::to_string(m_restarts) +
                   " times without getting further" + Because(report.failureReason));
        return Step::FailUpdate;

    case ProductStatus::DownloadError:
    case ProductStatus::Error:
        if (m_installStarted)
        {
            InstallFailed(report.failureReason);
            return Step::FailInstall;
        }
        FailUpdate("the download of " + sku + " failed" + Because(report.failureReason));
        return Step::FailUpdate;

    case ProductStatus::InstallerAvailable:
        if (m_installStarted)
            return Step::Nothing;
        m_installStarted = true;
        return Step::LaunchInstall;

    case ProductStatus::InstallInProgress:
        return Step::ShowInstall;

    case ProductStatus::InstallComplete:
        m_relaunch = true;
        m_completed = true;
        m_ended = true;
        return Step::Complete;

    default:
        return Step::NotHandled;
    }
}

void UpdaterController::StartFailed(const std::string& reason)
{
    m_exitReason = reason;
    m_startFailed = true;
    m_ended = true;
}

void UpdaterController::ProductMissing()
{
    FailUpdate("product " + m_commandLine.sku + " is no longer in the product table");
}

void UpdaterController::InstallFailed(const std::string& why)
{
    m_installFailed = true;
    m_exitReason = "the install of " + m_commandLine.sku + " failed" + Because(why);
    m_failureDetail = why.empty() ? "the installer ended without giving a reason" : why;
    VELMORA_LOG("install", LogLevel::Error, "The install of " << m_commandLine.sku << " failed" << Because(why));
    // Now, not when the window closes: the user may leave it open, and a caller may be waiting.
    Say(ErrorLine(m_exitReason));
}

bool UpdaterController::BeginRestart()
{
    m_restartPending = false;
    return !m_ended;
}

void UpdaterController::RestartFailed(const std::string& why)
{
    FailUpdate("the download of " + m_commandLine.sku + " could not be restarted" + Because(why));
}

void UpdaterController::WindowClosed()
{
    // Every decision names its reason before it closes; what is left is the user's choice.
    if (m_exitReason.empty() && !m_completed)
        m_exitReason = "the window was closed before the update of " + m_commandLine.sku + " completed";
}

void UpdaterController::FailUpdate(const std::string& reason)
{
    m_exitReason = reason;
    m_failureDetail = reason;
    m_ended = true;
    m_relaunch = true;
}

UpdaterController::Ending UpdaterController::End() const
{
    const std::string& sku = m_commandLine.sku;
    Ending ending;
    if (m_startFailed)
    {
        ending.kind = Ending::Kind::StartFailed;
        ending.exitStatus = 1;
        ending.line = ErrorLine(m_exitReason.empty() ? "the update of " + sku + " could not start" : m_exitReason);
        return ending;
    }

    std::vector<std::string> arguments = m_commandLine.relaunchArguments;
    // The flag is only an argument of the product's command line, never a program of its own.
    if (!m_completed && !arguments.empty())
        arguments.push_back(disableAutoUpdate);
    if (m_relaunch && !arguments.empty())
    {
        ending.kind = Ending::Kind::Relaunch;
        ending.program = RelaunchProgramPath(arguments.front());
        ending.relaunchArguments = std::move(arguments);
        // The product starts without its update: whoever watches says why, as every other end does.
        if (!m_completed)
            ending.line = ErrorLine(m_exitReason.empty() ? "the update of " + sku + " failed" : m_exitReason);
        return ending;
    }
    if (m_relaunch && !m_completed)
    {
        ending.kind = Ending::Kind::NoProductCommand;
        ending.exitStatus = 1;
        ending.line = ErrorLine((m_exitReason.empty() ? "the update of " + sku + " failed" : m_exitReason) +
                                "; no product command line to start");
        return ending;
    }
    // A failed install was said when it happened; quitting after it ends the run as failed.
    if (m_installFailed && !m_completed)
    {
        ending.exitStatus = 1;
        return ending;
    }
    // Closed by the user before a decision: the product is not started, and the caller is told why.
    if (!m_relaunch && !m_completed)
        ending.line = ErrorLine(m_exitReason.empty() ? "the update of " + sku + " did not complete" : m_exitReason);
    return ending;
}

std::string UpdaterController::CannotStartLine(const std::string& program, const std::string& error)
{
    return ErrorLine("cannot start " + program + ": " + error);
}

} // namespace Velmora::Updater
