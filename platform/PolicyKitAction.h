#pragma once

#include <string>

namespace Velmora::Platform
{

// The action pkexec checks before it runs the helper as root, and where polkit reads actions.
constexpr const char* kInstallHelperActionId = "com.velmora.updater.install-helper";
constexpr const char* kPolicyKitActionsDirectory = "/usr/share/polkit-1/actions";

// The action's policy file: administrator authentication every time (it installs a root
// service), with pkexec's exec.path pointing at helperExecutable so that pkexec shows our
// message for that program. "" when the path is not absolute or holds control characters.
std::string PolicyKitActionText(const std::string& helperExecutable);

// Writes <actionsDirectory>/com.velmora.updater.policy atomically, mode 0644.
bool InstallPolicyKitAction(const std::string& helperExecutable, const std::string& actionsDirectory);

} // namespace Velmora::Platform
