/*
 * Gets a package installed by the privileged helper and turns the way that ended into an outcome,
 * a log line and words for the user. The request is first put into wire form, then the helper is
 * asked for its version, registered when that answer calls for it, and sent the request over a
 * second connection with its own time-out. One overload hands back the outcome and the raw reply;
 * the other wraps it and builds a Result from both. Calls block the calling thread, pauses between
 * tries included, and no state is kept between them.
 */
#include "install/PrivilegedHelper.h"

#include "Authorization.h"
#include "BundleResources.h"
#include "HelperProtocol.h"
#include "HelperRegistration.h"
#include "HelperReply.h"
#include "IPCClient.h"

#include "CLog.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

// What the version query found out. It decides whether the user may be asked for administrator
// rights.
enum class HelperState
{
    // Answered with the very version found in this bundle's plist.
    Current,
    NeedsRegistration, // missing, not root's, or another version
    Busy,              // there, but refusing callers for now
};

const char* const kHelperLabel = "com.Velmora.InstallHelper";
// Read for its version alone, to compare with what the helper answers.
const char* const kHelperPlist = "InstallHelper-Info.plist";
// The right macOS asks for before a helper may be blessed; obtaining it may prompt for an
// administrator.
const char* const kBlessRight = "com.apple.ServiceManagement.blesshelper";
// Short, because this query comes before each install and a missing helper should be noticed
// quickly.
constexpr std::chrono::milliseconds kVersionTimeout{30};
constexpr int kAttempts = 5;
constexpr auto kPause = std::chrono::milliseconds(100);
// A longer plist path is treated like a missing plist.
constexpr std::size_t kMaxResourcePath = 255;
// The helper's answers are short; a longer one is cut in the log and in what the user is told.
constexpr std::size_t kMaxLoggedReply = 256;

// Tries up to five times and returns the last result; an error code that tests true is a failure.
// The pause comes before the result is looked at, so it follows a successful try too, and five
// failed tries add 500 ms of pauses to their own time.
IPC::IPCErrorCode Request(IPC::IPCClient& client, const std::string& request, std::string& reply)
{
    IPC::IPCErrorCode result(IPC::IPCErrorCode::Failure);
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        result = IPC::RequestWithReply(client, request, reply);
        std::this_thread::sleep_for(kPause);
        if (!result)
            break;
    }
    return result;
}

// The install request: asked again while the helper cannot be reached (it may only just have
// been started), but not after a whole reply time-out without an answer, which each try would
// wait again.
IPC::IPCErrorCode RequestInstall(IPC::IPCClient& client, const std::string& request, std::string& reply,
                                 std::chrono::milliseconds replyTimeout, bool& timedOut)
{
    // Set on each way out, so the caller may read it whatever the result.
    timedOut = false;
    IPC::IPCErrorCode result(IPC::IPCErrorCode::Failure);
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        // Taken anew for each try: the time-out applies to one request, not to the sum of them.
        const auto start = std::chrono::steady_clock::now();
        result = IPC::RequestWithReply(client, request, reply);
        // A quick failure is tried again, a slow one is not: with 30 minutes to wait, five full
        // tries would hold the install for two and a half hours. A time-out not above
        // kNoReplyTimeout turns this check off.
        if (result && replyTimeout > IPC::kNoReplyTimeout && std::chrono::steady_clock::now() - start >= replyTimeout)
        {
            timedOut = true;
            return result;
        }
        std::this_thread::sleep_for(kPause);
        if (!result)
            break;
    }
    return result;
}

// Picks the largest unit that divides evenly: 1800000 ms gives "30 minutes", 90000 ms gives "90 s"
// and 1500 ms gives "1500 ms".
std::string DescribeDuration(std::chrono::milliseconds duration)
{
    const auto count = duration.count();
    if (count % 60000 == 0)
        return std::to_string(count / 60000) + (count == 60000 ? " minute" : " minutes");
    if (count % 1000 == 0)
        return std::to_string(count / 1000) + " s";
    return std::to_string(count) + " ms";
}

// What the user is told when the helper did not install.
std::string DescribeFailure(PrivilegedOutcome outcome, const std::string& reply, std::chrono::milliseconds replyTimeout)
{
    // Cut before it is parsed, so a reason taken from the answer is bounded as well.
    const std::string said = reply.substr(0, kMaxLoggedReply);
    switch (outcome)
    {
    case PrivilegedOutcome::NotRegistered:
        return "the privileged helper could not be registered";
    case PrivilegedOutcome::HelperBusy:
        return "the privileged helper is busy; try again later";
    case PrivilegedOutcome::NoAnswer:
        return "the privileged helper did not answer";
    case PrivilegedOutcome::NoAnswerInTime:
        return "no answer from the privileged helper within " + DescribeDuration(replyTimeout);
    case PrivilegedOutcome::Refused:
        // Also reached with the reply RunPrivilegedCommand makes up itself when the request has no
        // wire form.
        switch (const IPC::HelperReply answer = IPC::HelperReply::Parse(said); answer.kind)
        {
        case IPC::HelperReply::Kind::Refused:
            return "the helper refused the package: " + answer.reason;
        case IPC::HelperReply::Kind::Failed:
            return "the helper's install failed: " + answer.reason;
        case IPC::HelperReply::Kind::Installed:
        case IPC::HelperReply::Kind::Unknown:
            break;
        }
        return "the helper did not install the package: " + said;
    case PrivilegedOutcome::Installed:
        break;
    }
    return std::string();
}

// An error other than Busy, an unusable plist and a differing version all lead to registration.
// Versions are compared for equality, so a helper newer than this bundle is replaced too.
HelperState AskHelperState()
{
    IPC::IPCClient versionClient(IPC::HelperProtocol::kClientName, IPC::HelperProtocol::kHelperTarget, kVersionTimeout,
                                 Platform::ServiceScope::Privileged, IPC::ConnectWhen::Now);
    std::string installedVersion;
    const IPC::IPCErrorCode asked = Request(versionClient, IPC::HelperProtocol::kGetVersion, installedVersion);
    // A helper that refuses us for want of room is there: registering it again would not help,
    // and an administrator must not be asked because some user floods it.
    if (asked == IPC::IPCErrorCode(IPC::IPCErrorCode::Busy))
        return HelperState::Busy;
    if (asked)
        return HelperState::NeedsRegistration;
    std::string plistPath;
    if (!Platform::FindBundleResource(kHelperPlist, plistPath) || plistPath.size() > kMaxResourcePath)
        return HelperState::NeedsRegistration;
    return Platform::ReadBundleVersion(plistPath) != installedVersion ? HelperState::NeedsRegistration
                                                                      : HelperState::Current;
}

} // namespace

PrivilegedOutcome RunPrivilegedCommand(const IPC::InstallRequest& request, std::string& reply,
                                       std::chrono::milliseconds replyTimeout)
{
    reply.clear();
    std::string wire;
    // Checked before the helper is contacted, so a request that could never be sent does not lead
    // to an administrator prompt.
    if (!request.ToWire(wire))
    {
        VELMORA_LOG("install", LogLevel::Error, "The install request for " << request.packagePath << " cannot be sent");
        reply = IPC::HelperReply::Refused("the package path cannot be sent to the helper").ToWire();
        return PrivilegedOutcome::Refused;
    }
    const HelperState state = AskHelperState();
    if (state == HelperState::Busy)
    {
        VELMORA_LOG("install", LogLevel::Error, "The install helper is busy with other callers, try again later");
        return PrivilegedOutcome::HelperBusy;
    }
    if (state == HelperState::NeedsRegistration)
    {
        Platform::Authorization authorization;
        // The rights must be held before blessing, which is done with this same authorization
        // object.
        if (!authorization.CopyRights(kBlessRight))
            return PrivilegedOutcome::NotRegistered;
        if (!Platform::BlessHelper(kHelperLabel, authorization))
            return PrivilegedOutcome::NotRegistered;
    }

    // Created after any registration, as it is told to connect at once. A helper that is still
    // starting is covered by the tries in RequestInstall.
    IPC::IPCClient commandClient(IPC::HelperProtocol::kClientName, IPC::HelperProtocol::kHelperTarget, replyTimeout,
                                 Platform::ServiceScope::Privileged, IPC::ConnectWhen::Now);
    bool timedOut = false;
    const IPC::IPCErrorCode asked =
        RequestInstall(commandClient, IPC::HelperProtocol::kRun + wire, reply, replyTimeout, timedOut);
    // The helper may have become busy since it gave its version. This comes before the general
    // error checks, which would report it as no answer.
    if (asked == IPC::IPCErrorCode(IPC::IPCErrorCode::Busy))
    {
        VELMORA_LOG("install", LogLevel::Error, "The install helper is busy with other callers, try again later");
        return PrivilegedOutcome::HelperBusy;
    }
    if (asked && timedOut)
    {
        VELMORA_LOG("install", LogLevel::Error,
                    "The install helper did not answer within " << DescribeDuration(replyTimeout));
        return PrivilegedOutcome::NoAnswerInTime;
    }
    if (asked)
    {
        VELMORA_LOG("install", LogLevel::Error, "The install helper did not answer");
        return PrivilegedOutcome::NoAnswer;
    }
    // Anything but a clear "installed" counts as refused, an answer that cannot be understood
    // included.
    if (IPC::HelperReply::Parse(reply).kind != IPC::HelperReply::Kind::Installed)
    {
        VELMORA_LOG("install", LogLevel::Error,
                    "The install helper did not install: " << reply.substr(0, kMaxLoggedReply));
        return PrivilegedOutcome::Refused;
    }
    return PrivilegedOutcome::Installed;
}

// Keeps the reply just long enough to word the failure; the decisions are all made in the overload
// above.
Result RunPrivilegedCommand(const IPC::InstallRequest& request, std::chrono::milliseconds replyTimeout)
{
    std::string reply;
    const PrivilegedOutcome outcome = RunPrivilegedCommand(request, reply, replyTimeout);
    if (outcome == PrivilegedOutcome::Installed)
        return Result::Success();
    // Each outcome was logged above; the record gets the same in the user's words.
    return Result::Failure(DescribeFailure(outcome, reply, replyTimeout));
}

} // namespace Velmora::UpdateManager
