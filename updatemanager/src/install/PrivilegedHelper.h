#pragma once

#include "InstallRequest.h"
#include "Result.h"

#include <chrono>
#include <string>

namespace Velmora::UpdateManager
{

// How a privileged install ended, each with its own log line.
enum class PrivilegedOutcome
{
    Installed,
    NotRegistered,  // the helper was missing or outdated and registering it failed or was refused
    HelperBusy,     // the helper is there but refused us for other callers; nothing was registered
    NoAnswer,       // the connection broke before the helper answered
    Refused,        // the helper answered other than "ok" (reply holds its answer)
    NoAnswerInTime, // the helper did not answer within the reply time-out
};

// How long an install may keep the updater waiting for the helper's answer: far longer than
// any package takes to install, but a helper that never answers must not hold the update for ever.
constexpr std::chrono::milliseconds kInstallReplyTimeout = std::chrono::minutes(30);

// Hands a silent package install to the privileged InstallHelper, which installs
// the package only when the maker's seal on it verifies. Registers (or replaces) the helper
// first when it is missing, unreachable or not the version shipped in this bundle; a helper that
// is only busy is never registered again. Blocks until the helper answered, or replyTimeout
// passed.
PrivilegedOutcome RunPrivilegedCommand(const IPC::InstallRequest& request, std::string& reply,
                                       std::chrono::milliseconds replyTimeout = kInstallReplyTimeout);
// The same; a success only on "ok", otherwise a failure whose reason tells the user why (the
// helper's own words when it refused).
Result RunPrivilegedCommand(const IPC::InstallRequest& request,
                            std::chrono::milliseconds replyTimeout = kInstallReplyTimeout);

} // namespace Velmora::UpdateManager
