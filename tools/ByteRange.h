#pragma once

#include <cstdint>
#include <string>

namespace Velmora::Tools
{

// What a "Range" header asks of a file of a known size.
struct ByteRange
{
    enum class Kind
    {
        Whole,        // no usable Range header: send the whole file with 200
        Partial,      // send [first, last] with 206
        Unsatisfiable // starts past the end: 416
    };
    Kind kind = Kind::Whole;
    std::int64_t first = 0;
    std::int64_t last = -1; // inclusive

    std::int64_t Length() const { return last - first + 1; }

    // Understands one range of the "bytes" unit: "bytes=A-", "bytes=A-B" and
    // "bytes=-N". Anything else (other units, several ranges, garbage) is
    // ignored and the whole file is sent, which HTTP allows.
    static ByteRange Parse(const std::string& header, std::int64_t size);
};

} // namespace Velmora::Tools
