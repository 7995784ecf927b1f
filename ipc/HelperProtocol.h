#pragma once

namespace Velmora::IPC::HelperProtocol
{

// The privileged helper's requests, each the text of one request's "message" field. Its
// replies are the same field of the reply: the version text, a HelperReply, or
// kUnknownRequest.
constexpr const char* kGetVersion = "GETVERSION"; // answered with the helper's version text
constexpr const char* kRun = "run ";              // followed by an InstallRequest's wire form
constexpr const char* kUnknownRequest = "unknown request";

// The name the helper's service answers to, and the client's own name.
constexpr const char* kHelperTarget = "InstallHelper";
constexpr const char* kClientName = "updater";

} // namespace Velmora::IPC::HelperProtocol
