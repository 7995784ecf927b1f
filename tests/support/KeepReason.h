#pragma once

#include "Result.h"

#include <string>

namespace Velmora::Test
{

// An outcome as the bool and reason text that the tests check side by side in one expectation.
inline bool KeepReason(const Result& result, std::string& reason)
{
    reason = result.reason;
    return result.ok;
}

} // namespace Velmora::Test
