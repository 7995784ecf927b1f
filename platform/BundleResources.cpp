/*
 * Finds files of the running program's bundle relative to its own executable, and reduces the
 * version in a property list to plain dotted numbers. Resource lookup goes up one folder from the
 * executable's directory and accepts only a regular file. Version reading yields three or four
 * decimal numbers, or an empty string.
 */
#include "BundleResources.h"

#include "LocalSocket.h"
#include "PlistReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace Velmora::Platform
{

namespace
{

// Read as strtoul does in base 10; false when no digits start the piece or it overflows.
bool ReadNumber(const std::string& piece, unsigned long& value)
{
    const char* start = piece.c_str();
    char* end = nullptr;
    // strtoul leaves errno alone on success, so an ERANGE left from earlier would reject a good
    // number.
    errno = 0;
    value = std::strtoul(start, &end, 10);
    // Other text may follow the digits: "12b3" reads as 12.
    return end != start && errno != ERANGE;
}

} // namespace

std::string BundleExecutableDirectory()
{
    const std::string executable = OwnExecutable();
    const std::size_t slash = executable.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return executable.substr(0, slash);
}

bool FindBundleResource(const std::string& name, std::string& path)
{
    // A single path component only, so the name cannot lead out of the Resources folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    const std::string directory = BundleExecutableDirectory();
    if (directory.empty())
        return false;
    const std::size_t slash = directory.find_last_of('/');
    if (slash == std::string::npos)
        return false;
    // For /X.app/Contents/MacOS this gives /X.app/Contents/Resources/ followed by the name.
    const std::string candidate = directory.substr(0, slash) + "/Resources/" + name;
    struct stat info
    {
    };
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    path = candidate;
    return true;
}

std::string ReadBundleVersion(const PlistReader& plist)
{
    std::string version = plist.GetString("CFBundleVersion", "");
    if (version.empty())
        version = plist.GetString("CFBundleShortVersionString", "");

    std::vector<std::string> pieces;
    std::size_t position = 0;
    while (position < version.size())
    {
        const std::size_t dot = version.find('.', position);
        const std::size_t end = dot == std::string::npos ? version.size() : dot;
        // Empty pieces are skipped: "1..2.3" gives 1, 2 and 3.
        if (end > position)
            pieces.push_back(version.substr(position, end - position));
        position = end + 1;
    }
    if (pieces.size() < 3)
        return std::string();

    std::string result;
    for (std::size_t i = 0; i < 3; ++i)
    {
        unsigned long number = 0;
        if (!ReadNumber(pieces[i], number))
            return std::string();
        // Printing the parsed number drops leading zeros, so "01.2.3" becomes "1.2.3".
        result += (i == 0 ? "" : ".") + std::to_string(number);
    }
    // Unlike the first three, an unreadable fourth piece is just left out: "1.2.3.x" gives
    // "1.2.3". A fifth is ignored.
    unsigned long fourth = 0;
    if (pieces.size() >= 4 && ReadNumber(pieces[3], fourth))
        result += "." + std::to_string(fourth);
    return result;
}

std::string ReadBundleVersion(const std::string& plistPath)
{
    PlistReader plist;
    plist.Load(plistPath);
    return ReadBundleVersion(plist);
}

} // namespace Velmora::Platform
