#include "ByteRangeSet.h"

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

namespace Velmora::Tools
{

ByteRangeSet ByteRangeSet::Parse(const std::string& header, std::int64_t size)
{
    ByteRangeSet whole;
    const std::string value = Poco::trim(header);
    const std::string unit = "bytes=";
    if (value.compare(0, unit.size(), unit) != 0)
        return whole;
    const Poco::StringTokenizer elements(value.substr(unit.size()), ",", Poco::StringTokenizer::TOK_TRIM);
    if (elements.count() == 0 || elements.count() > MaxRanges)
        return whole;
    ByteRangeSet set;
    set.kind = ByteRange::Kind::Unsatisfiable;
    std::int64_t sent = 0;
    for (const std::string& element : elements)
    {
        const ByteRange range = ByteRange::Parse(unit + element, size);
        if (element.empty() || range.kind == ByteRange::Kind::Whole)
            return whole;
        if (range.kind == ByteRange::Kind::Unsatisfiable)
            continue;
        // Ranges that overlap into more than the file are not worth a multipart answer.
        sent += range.Length();
        if (sent > size)
            return whole;
        set.kind = ByteRange::Kind::Partial;
        set.ranges.push_back(range);
    }
    return set;
}

} // namespace Velmora::Tools
