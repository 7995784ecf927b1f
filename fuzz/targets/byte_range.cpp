// The reference server's Range header: ByteRange::Parse stays inside the file and reads the
// single-range RFC 9110 forms ("A-B", "A-", "-N") as a model written apart from it does.
// Input: two bytes of file size (big-endian), then the header value.
#include "FuzzSupport.h"

#include "ByteRange.h"

#include <cstdint>
#include <string>

using Velmora::Tools::ByteRange;

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Digits only, below 2^63.
bool Count(const std::string& text, std::int64_t& value)
{
    if (text.empty())
        return false;
    unsigned __int128 number = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
        if (number > static_cast<unsigned __int128>(INT64_MAX))
            return false;
    }
    value = static_cast<std::int64_t>(number);
    return true;
}

ByteRange Model(const std::string& header, std::int64_t size)
{
    ByteRange whole;
    whole.last = size - 1;
    const std::string value = Trim(header);
    if (value.rfind("bytes=", 0) != 0)
        return whole;
    const std::string set = Trim(value.substr(6));
    const std::size_t dash = set.find('-');
    // Several ranges may be answered with the whole file; so may anything unreadable.
    if (set.find(',') != std::string::npos || dash == std::string::npos)
        return whole;
    const std::string first = Trim(set.substr(0, dash));
    const std::string last = Trim(set.substr(dash + 1));
    ByteRange range;
    range.kind = ByteRange::Kind::Partial;
    std::int64_t a = 0;
    std::int64_t b = 0;
    if (first.empty())
    {
        if (!Count(last, b))
            return whole;
        if (b == 0 || size == 0)
        {
            range.kind = ByteRange::Kind::Unsatisfiable;
            return range;
        }
        range.first = b >= size ? 0 : size - b;
        range.last = size - 1;
        return range;
    }
    if (!Count(first, a))
        return whole;
    if (!last.empty() && (!Count(last, b) || b < a))
        return whole;
    if (a >= size)
    {
        range.kind = ByteRange::Kind::Unsatisfiable;
        return range;
    }
    range.first = a;
    range.last = last.empty() || b > size - 1 ? size - 1 : b;
    return range;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return -1;
    const std::int64_t fileSize = (static_cast<std::int64_t>(data[0]) << 8) | data[1];
    const std::string header(reinterpret_cast<const char*>(data + 2), size - 2);
    const ByteRange range = ByteRange::Parse(header, fileSize);
    const ByteRange model = Model(header, fileSize);

    FUZZ_CHECK(range.kind == model.kind, "the kind of answer equals the model");
    if (range.kind == ByteRange::Kind::Unsatisfiable)
        return 0;
    // Whole and Partial both send bytes: they must all be in the file.
    if (range.kind == ByteRange::Kind::Partial)
    {
        FUZZ_CHECK(range.first >= 0 && range.first <= range.last && range.last < fileSize,
                   "a partial answer lies inside the file");
        FUZZ_CHECK(range.Length() >= 1, "a partial answer sends at least one byte");
    }
    else
    {
        FUZZ_CHECK(range.first == 0 && range.last == fileSize - 1, "a whole answer is the whole file");
    }
    FUZZ_CHECK(range.first == model.first && range.last == model.last, "the bytes sent equal the model");
    return 0;
}
