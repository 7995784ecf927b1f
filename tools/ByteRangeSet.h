#pragma once

#include "ByteRange.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::Tools
{

// What a "Range" header of one or several ranges asks of a file of a known size: the whole
// file (200), the ranges to send (206; several go out as multipart/byteranges), or nothing
// that can be sent (416).
struct ByteRangeSet
{
    // More ranges than this are answered with the whole file, which HTTP allows; a chunked
    // download asks for fewer per request (the header itself is bounded to 8 KiB).
    static constexpr std::size_t MaxRanges = 1000;

    ByteRange::Kind kind = ByteRange::Kind::Whole;
    // In the order asked, each inside the file; only for Partial.
    std::vector<ByteRange> ranges;

    // Each element of the list is read as ByteRange::Parse reads a single range; one that it
    // would ignore makes the whole header ignored. Ranges starting past the end are left out;
    // when none is left the answer is 416.
    static ByteRangeSet Parse(const std::string& header, std::int64_t size);
};

} // namespace Velmora::Tools
