#pragma once

#include <string>

namespace Velmora::UpdateManager
{

class Installer;

// The confirmation file that marks a downloaded file as complete lies next to it.
std::string ConfirmPathFor(const std::string& filePath);

// Records the size, checksum and extension of filePath (of the installer's installerPath when
// filePath is empty). An empty checksum is computed from the file, an empty extension taken
// from its name. False, with a log line, when the file cannot be written: the download then
// stays unconfirmed and counts as partial.
bool WriteConfirmFile(const Installer& installer, const std::string& checksum,
                      const std::string& extension, const std::string& filePath = std::string());

// True when the confirmation records the file's current size; otherwise the confirmation is
// deleted. An empty or missing file is never confirmed.
bool ValidateConfirmFile(const std::string& filePath, const std::string& confirmPath);

} // namespace Velmora::UpdateManager
