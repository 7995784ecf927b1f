/*
 * Turns the helper's answer into text and back with shared constants, so that both directions use
 * the same prefixes.
 */
#include "HelperReply.h"

namespace Velmora::IPC
{

namespace
{

const std::string kInstalled = "ok";
const std::string kRefusedPrefix = "refused: ";
const std::string kFailedPrefix = "failed: ";

bool StartsWith(const std::string& text, const std::string& head)
{
    // compare stops at the end of text, so a text shorter than head is simply unequal.
    return text.compare(0, head.size(), head) == 0;
}

} // namespace

std::string HelperReply::ToWire() const
{
    switch (kind)
    {
    case Kind::Installed:
        return kInstalled;
    case Kind::Refused:
        return kRefusedPrefix + reason;
    case Kind::Failed:
        return kFailedPrefix + reason;
    case Kind::Unknown:
        break;
    }
    return reason;
}

HelperReply HelperReply::Parse(const std::string& wire)
{
    if (wire == kInstalled)
        return Installed();
    if (StartsWith(wire, kRefusedPrefix))
        return Refused(wire.substr(kRefusedPrefix.size()));
    if (StartsWith(wire, kFailedPrefix))
        return Failed(wire.substr(kFailedPrefix.size()));
    // Keeps the whole text as reason, which ToWire returns unchanged for this kind.
    return {Kind::Unknown, wire};
}

} // namespace Velmora::IPC
