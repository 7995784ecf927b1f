/*
 * Packs a dotted version into one integer whose numeric order is the version order.
 * ToVersionNumber first marks where up to four pieces begin and end, then has ReadPiece convert
 * them one by one. A single refused piece makes the whole result 0, so no partly read version gets
 * out.
 */
#include "VersionNumber.h"

namespace Velmora
{

namespace
{

// One dot-separated piece as an unsigned 16-bit number; a leading minus negates modulo 65536.
bool ReadPiece(const std::string& text, std::size_t begin, std::size_t end, std::uint16_t& value)
{
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-'))
    {
        negative = text[begin] == '-';
        ++begin;
    }
    if (begin >= end)
        return false;

    std::uint32_t number = 0;
    for (std::size_t i = begin; i < end; ++i)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so number never passes 655359 and cannot wrap its 32 bits.
        if (number > 65535)
            return false;
    }
    // "-1" gives 65536 - 1 = 65535.
    value = static_cast<std::uint16_t>(negative ? (65536 - number) & 0xFFFF : number);
    return true;
}

} // namespace

VersionNumber ToVersionNumber(const std::string& text)
{
    // Boundaries of the first four pieces; later pieces are never examined.
    std::size_t begins[4] = {};
    std::size_t ends[4] = {};
    int pieces = 0;
    std::size_t begin = 0;
    while (pieces < 4)
    {
        const std::size_t dot = text.find('.', begin);
        begins[pieces] = begin;
        ends[pieces] = dot == std::string::npos ? text.size() : dot;
        ++pieces;
        if (dot == std::string::npos)
            break;
        // After a trailing dot begin equals text.size(), so "1." has an empty second piece, which
        // ReadPiece refuses.
        begin = dot + 1;
    }
    if (pieces < 2)
        return 0;

    VersionNumber result = 0;
    for (int i = 0; i < pieces; ++i)
    {
        std::uint16_t field = 0;
        if (!ReadPiece(text, begins[i], ends[i], field))
            return 0;
        // The shifts are 48, 32, 16 and 0, so "1.2" gives 0x0001000200000000.
        result |= static_cast<VersionNumber>(field) << (48 - 16 * i);
    }
    return result;
}

} // namespace Velmora
