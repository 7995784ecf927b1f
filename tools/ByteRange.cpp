#include "ByteRange.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

namespace Velmora::Tools
{

namespace
{

bool ParseCount(const std::string& text, std::int64_t& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    Poco::Int64 parsed = 0;
    if (!Poco::NumberParser::tryParse64(text, parsed) || parsed < 0)
        return false;
    value = parsed;
    return true;
}

} // namespace

ByteRange ByteRange::Parse(const std::string& header, std::int64_t size)
{
    ByteRange whole;
    whole.first = 0;
    whole.last = size - 1;

    const std::string spec = Poco::trim(header);
    const std::string unit = "bytes=";
    if (spec.compare(0, unit.size(), unit) != 0)
        return whole;
    const std::string set = Poco::trim(spec.substr(unit.size()));
    if (set.find(',') != std::string::npos)
        return whole;
    const auto dash = set.find('-');
    if (dash == std::string::npos)
        return whole;
    const std::string from = Poco::trim(set.substr(0, dash));
    const std::string to = Poco::trim(set.substr(dash + 1));

    ByteRange range;
    range.kind = Kind::Partial;
    if (from.empty())
    {
        // Suffix form: the last N bytes.
        std::int64_t suffix = 0;
        if (!ParseCount(to, suffix))
            return whole;
        if (suffix == 0 || size == 0)
        {
            range.kind = Kind::Unsatisfiable;
            return range;
        }
        range.first = suffix >= size ? 0 : size - suffix;
        range.last = size - 1;
        return range;
    }
    if (!ParseCount(from, range.first))
        return whole;
    if (to.empty())
    {
        range.last = size - 1;
    }
    else
    {
        if (!ParseCount(to, range.last) || range.last < range.first)
            return whole;
        if (range.last > size - 1)
            range.last = size - 1;
    }
    if (range.first >= size)
        range.kind = Kind::Unsatisfiable;
    return range;
}

} // namespace Velmora::Tools
