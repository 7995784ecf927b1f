#pragma once

#include "records/Installer.h"

#include <string>

namespace Velmora::UpdateManager
{

// Decides the installer's status and downloadedSize from the two versions and the files on
// disk: unknown (no usable latest version), up-to-date, update needed, download paused (a
// partial or unconfirmed file; an interrupted record stays interrupted) or installer available.
// A record in "download in progress" keeps its status: the running download decides it.
// Never throws: when the files cannot be examined the status becomes Error, the reason is
// logged and the result is false.
bool UpdateStatus(Installer& installer, const std::string& localVersion, const std::string& latestVersion);

} // namespace Velmora::UpdateManager
