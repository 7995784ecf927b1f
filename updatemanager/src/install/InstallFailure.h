#pragma once

#include "CLog.h"
#include "Result.h"

#include <sstream>

namespace Velmora::UpdateManager
{

// Logs why an install step failed and hands the same words on, so the record can tell the user.
template <typename... Parts>
Result InstallFailure(const Parts&... parts)
{
    std::ostringstream text;
    (text << ... << parts);
    VELMORA_LOG("install", LogLevel::Error, text.str());
    return Result::Failure(text.str());
}

} // namespace Velmora::UpdateManager
