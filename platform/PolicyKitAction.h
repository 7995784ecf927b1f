#pragma once

#include "LocalSocket.h"

#include <chrono>
#include <string>

namespace Velmora::Platform
{

// The action pkexec checks before it runs the helper as root, and where polkit reads actions.
constexpr const char* kInstallHelperActionId = "com.velmora.updater.install-helper";
// The action the helper checks before it installs, for a user, a product the machine does not
// have yet: updates are anyone's, a first install is the administrator's.
constexpr const char* kInstallNewProductActionId = "com.velmora.updater.install-new-product";
constexpr const char* kPolicyKitActionsDirectory = "/usr/share/polkit-1/actions";

// The policy file of both actions: administrator authentication every time (one installs a
// root service, the other a product), with pkexec's exec.path pointing at helperExecutable so
// that pkexec shows our message for that program. "" when the path is not absolute or holds
// control characters.
std::string PolicyKitActionText(const std::string& helperExecutable);

// Writes <actionsDirectory>/com.velmora.updater.policy atomically, mode 0644.
bool InstallPolicyKitAction(const std::string& helperExecutable, const std::string& actionsDirectory);

// Whether polkit allows the peer's process the action (pkcheck), asking an administrator
// through the peer's authentication agent where the action wants one; waits at most limit.
// The process is the one that connected, named by its pid and the start time read then; false,
// without asking, once that process has ended (IsStillTheConnectedProcess), and when polkit
// cannot be asked.
bool PolicyKitAllows(const std::string& actionId, const PeerCredentials& peer, std::chrono::milliseconds limit);

} // namespace Velmora::Platform
