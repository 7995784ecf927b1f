#pragma once

#include <cstdint>
#include <string>

namespace Velmora
{

// Four 16-bit fields, major first. 0 means no usable version.
using VersionNumber = std::uint64_t;

// "1.2.3.4" -> 0x0001000200030004. Fewer than two pieces or any malformed piece gives 0.
VersionNumber ToVersionNumber(const std::string& text);

} // namespace Velmora
