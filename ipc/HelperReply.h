#pragma once

#include <string>

namespace Velmora::IPC
{

// The helper's answer to an install request: "ok", "refused: REASON" (nothing was run) or
// "failed: REASON" (the installer ran and failed).
struct HelperReply
{
    enum class Kind
    {
        Installed,
        Refused,
        Failed,
        Unknown, // not one of the three forms: reason holds the text as it came
    };

    Kind kind = Kind::Unknown;
    std::string reason;

    static HelperReply Installed() { return {Kind::Installed, std::string()}; }
    static HelperReply Refused(std::string why) { return {Kind::Refused, std::move(why)}; }
    static HelperReply Failed(std::string why) { return {Kind::Failed, std::move(why)}; }

    std::string ToWire() const;
    static HelperReply Parse(const std::string& wire);
};

} // namespace Velmora::IPC
