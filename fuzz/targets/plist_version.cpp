// InstallHelper-Info.plist as the helper and the updater read it: ReadBundleVersion on the file
// equals a small model of the bundle-version rules applied to the string PlistReader finds.
#include "FuzzSupport.h"

#include "PlistReader.h"
#include "BundleResources.h"

#include <string>
#include <vector>

namespace
{

// A piece is read as the unsigned decimal number at its start (after blanks, with an optional
// sign; a minus negates modulo 2^64, as strtoul does); no digits or a magnitude past unsigned
// long makes it unreadable.
bool ModelNumber(const std::string& piece, std::string& number)
{
    std::size_t pos = 0;
    while (pos < piece.size() && (piece[pos] == ' ' || (piece[pos] >= '\t' && piece[pos] <= '\r')))
        ++pos;
    bool negative = false;
    if (pos < piece.size() && (piece[pos] == '+' || piece[pos] == '-'))
    {
        negative = piece[pos] == '-';
        ++pos;
    }
    const std::size_t digits = pos;
    while (pos < piece.size() && piece[pos] >= '0' && piece[pos] <= '9')
        ++pos;
    if (pos == digits)
        return false;
    unsigned __int128 value = 0;
    for (std::size_t i = digits; i < pos; ++i)
    {
        value = value * 10 + static_cast<unsigned>(piece[i] - '0');
        if (value > static_cast<unsigned __int128>(static_cast<unsigned long>(-1)))
            return false;
    }
    const auto magnitude = static_cast<unsigned long>(value);
    number = std::to_string(negative ? 0 - magnitude : magnitude);
    return true;
}

// CFBundleVersion (CFBundleShortVersionString when it is empty); the non-empty dot-separated
// pieces; three readable ones give "a.b.c", a readable fourth adds ".d"; anything less gives "".
std::string Model(const Velmora::PlistReader& plist)
{
    std::string version = plist.GetString("CFBundleVersion", "");
    if (version.empty())
        version = plist.GetString("CFBundleShortVersionString", "");
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : version + ".")
    {
        if (c != '.')
        {
            piece += c;
            continue;
        }
        if (!piece.empty())
            pieces.push_back(piece);
        piece.clear();
    }
    if (pieces.size() < 3)
        return std::string();
    std::string result;
    for (std::size_t i = 0; i < 3; ++i)
    {
        std::string number;
        if (!ModelNumber(pieces[i], number))
            return std::string();
        result += (i == 0 ? "" : ".") + number;
    }
    std::string fourth;
    if (pieces.size() >= 4 && ModelNumber(pieces[3], fourth))
        result += "." + fourth;
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static VelmoraFuzz::PrivateDirectory directory;
    const std::string path = directory.Path() + "/InstallHelper-Info.plist";
    VelmoraFuzz::WriteFile(path, data, size);

    const std::string version = Velmora::Platform::ReadBundleVersion(path);

    Velmora::PlistReader plist;
    plist.Load(path);
    FUZZ_CHECK(version == Model(plist), "the bundle version equals the model of the version rules");

    // Values point into the reader's copy of the file; entities only shorten them.
    for (const char* key : {"CFBundleVersion", "CFBundleShortVersionString"})
        FUZZ_CHECK(plist.GetString(key, "").size() <= size, "a string value comes from the file");
    return 0;
}
