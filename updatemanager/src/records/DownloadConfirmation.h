#pragma once

#include <cstddef>
#include <string>

namespace Velmora::UpdateManager
{

class Installer;

// What WriteConfirmFile writes is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t MaxConfirmFileSize = 64 * 1024;

enum class ConfirmTextRead
{
    Read,
    // The file could not be opened (usually: it does not exist).
    Missing,
    // Not a regular file, unreadable, larger than MaxConfirmFileSize or nested deeper than
    // MaxJsonNesting: the JSON readers recurse per level and would overflow the stack.
    Refused,
};

// The text of a confirmation file, for a JSON reader; never blocks on a special file.
// reason says why a file was refused.
ConfirmTextRead ReadConfirmText(const std::string& confirmPath, std::string& text, std::string& reason);

// The confirmation file that marks a downloaded file as complete lies next to it.
std::string ConfirmPathFor(const std::string& filePath);

// Records the size, checksum and extension of filePath (of the installer's installerPath when
// filePath is empty). An empty checksum is computed from the file, an empty extension taken
// from its name. False, with a log line, when the file cannot be written: the download then
// stays unconfirmed and counts as partial.
bool WriteConfirmFile(const Installer& installer, const std::string& checksum, const std::string& extension,
                      const std::string& filePath = std::string());

// True when the confirmation records the file's current size; otherwise the confirmation is
// deleted. An empty or missing file is never confirmed.
bool ValidateConfirmFile(const std::string& filePath, const std::string& confirmPath);

} // namespace Velmora::UpdateManager
