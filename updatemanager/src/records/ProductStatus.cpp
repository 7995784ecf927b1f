/*
 * Maps a status number to its display text by using it as an index into a fixed table, with one
 * fallback text for numbers outside it.
 */
#include "records/ProductStatus.h"

#include <array>

namespace Velmora::UpdateManager
{

const char* ProductStatusText(ProductStatus status)
{
    // The order must follow the enumerators' values: UpToDate is 1 and picks "up-to-date".
    static const std::array<const char*, 16> texts = {
        "unknown",
        "up-to-date",
        "update needed",
        "waiting for other downloads",
        "download in progress",
        "download paused",
        "download interrupted",
        "download error",
        "installer available",
        "installer start",
        "install in progress",
        "install complete",
        "uninstaller start",
        "uninstall in progress",
        "uninstall complete",
        "error",
    };
    const auto value = static_cast<std::int32_t>(status);
    // Without this check, -1 would become a huge index.
    if (value < 0 || value >= static_cast<std::int32_t>(texts.size()))
        return "<error state unknown>";
    return texts[static_cast<std::size_t>(value)];
}

} // namespace Velmora::UpdateManager
