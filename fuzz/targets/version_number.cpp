// Version numbers from the server and from the records: ToVersionNumber against a small model
// of its rules written independently of it.
#include "FuzzSupport.h"

#include "VersionNumber.h"

#include <string>
#include <vector>

namespace
{

// One piece: optional sign, then 1 to 5 digits worth at most 65535 (leading zeros allowed);
// a minus takes the value modulo 65536.
bool ModelPiece(const std::string& piece, std::uint64_t& field)
{
    std::size_t pos = 0;
    bool negative = false;
    if (!piece.empty() && (piece[0] == '-' || piece[0] == '+'))
    {
        negative = piece[0] == '-';
        pos = 1;
    }
    if (pos == piece.size() || piece.find_first_not_of("0123456789", pos) != std::string::npos)
        return false;
    const std::size_t significant = piece.find_first_not_of('0', pos);
    if (significant != std::string::npos && piece.size() - significant > 5)
        return false;
    const unsigned long value = significant == std::string::npos ? 0 : std::stoul(piece.substr(significant));
    if (value > 65535)
        return false;
    field = negative ? (65536 - value) % 65536 : value;
    return true;
}

// Two to four dot-separated pieces count, major first; pieces past the fourth are ignored.
std::uint64_t Model(const std::string& text)
{
    std::vector<std::string> pieces(1);
    for (const char c : text)
    {
        if (c == '.')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    if (pieces.size() < 2)
        return 0;
    if (pieces.size() > 4)
        pieces.resize(4);
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i)
    {
        std::uint64_t field = 0;
        if (!ModelPiece(pieces[i], field))
            return 0;
        result |= field << (48 - 16 * i);
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::uint64_t version = Velmora::ToVersionNumber(text);
    FUZZ_CHECK(version == Model(text), "a version number equals the model of the version rules");
    return 0;
}
