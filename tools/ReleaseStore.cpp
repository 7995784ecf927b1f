/*
 * Maps a publisher's root directory to the paths of its descriptions and installers, and loads one
 * description as parsed JSON ready to be served. The path methods only build strings and check
 * nothing, so a name from outside must pass IsSafeName first; ReadDescription does this itself for
 * its SKU. A description goes through a size check, a bounded read, placeholder replacement, a
 * nesting check and the parser, in that order.
 */
#include "ReleaseStore.h"

#include "json_limits.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <fstream>

namespace Velmora::Tools
{

// The same text as the default of PublishRequest::baseUrl; if the two differ, descriptions
// published with that default are served with the placeholder still in their links.
const std::string ReleaseStore::ServerPlaceholder = "{{SERVER}}";

namespace
{

// A release description is a small JSON object; anything bigger is a mistake
// and is not worth reading into memory.
constexpr std::streamsize MaxDescriptionSize = 1 << 20;

} // namespace

ReleaseStore::ReleaseStore(std::string rootDirectory) : root(std::move(rootDirectory))
{
}

bool ReleaseStore::IsSafeName(const std::string& name)
{
    // Refusing a leading dot rules out "." and ".." along with hidden files.
    if (name.empty() || name.size() > 200 || name[0] == '.')
        return false;
    for (char c : name)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-' || c == '+';
        if (!plain)
            return false;
    }
    return true;
}

std::string ReleaseStore::ReleasesDirectory() const
{
    // append() first turns the path into a directory, so "/srv/pub" and "/srv/pub/" both give
    // "/srv/pub/releases".
    return Poco::Path(root).append(Poco::Path("releases")).toString();
}

std::string ReleaseStore::FilesDirectory() const
{
    return Poco::Path(root).append(Poco::Path("files")).toString();
}

std::string ReleaseStore::DescriptionPath(const std::string& sku) const
{
    return Poco::Path(ReleasesDirectory()).append(Poco::Path(sku + ".json")).toString();
}

std::string ReleaseStore::InstallerPath(const std::string& name) const
{
    return Poco::Path(FilesDirectory()).append(Poco::Path(name)).toString();
}

Result ReleaseStore::ReadDescription(const std::string& sku, const std::string& baseUrl,
                                     Poco::JSON::Object::Ptr& description) const
{
    std::string error;
    // An unsafe name gets the same empty reason as a missing file, so a caller that logs only
    // non-empty reasons stays quiet about both.
    if (!IsSafeName(sku))
        return Result::Failure(error);
    const std::string path = DescriptionPath(sku);
    try
    {
        Poco::File file(path);
        if (!file.exists())
            return Result::Failure(error);
        if (!file.isFile())
        {
            return Result::Failure(path + " is not a file");
        }
        if (static_cast<std::streamsize>(file.getSize()) > MaxDescriptionSize)
        {
            return Result::Failure(path + " is too large");
        }
    }
    catch (const Poco::Exception& e)
    {
        return Result::Failure(path + ": " + e.displayText());
    }

    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return Result::Failure("cannot open " + path);
    }
    // Bounded again while reading: the file may have grown since it was measured.
    std::string text(static_cast<std::size_t>(MaxDescriptionSize) + 1, '\0');
    in.read(&text[0], MaxDescriptionSize + 1);
    // Only bad() counts as an error: a file shorter than the buffer ends the read with eof and
    // fail set, which is the normal case.
    if (in.bad())
    {
        return Result::Failure("cannot read " + path);
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    // The one extra byte asked for tells a full file from an oversized one: 1048576 bytes pass,
    // 1048577 are refused.
    if (in.gcount() > MaxDescriptionSize)
    {
        return Result::Failure(path + " is too large");
    }
    // Works on the raw text, so baseUrl goes in without JSON escaping. Replacing before the
    // nesting check lets that check see exactly what is parsed.
    Poco::replaceInPlace(text, ServerPlaceholder, baseUrl);
    // The parser recurses once per level; a deep file would overflow the server's stack.
    if (!Velmora::IsJsonNestingWithin(text))
    {
        return Result::Failure(path + " is nested deeper than " + std::to_string(Velmora::MaxJsonNesting) + " levels");
    }

    try
    {
        // Keep the publisher's key order in what is served.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        Poco::Dynamic::Var parsed = parser.parse(text);
        description = parsed.extract<Poco::JSON::Object::Ptr>();
        if (!description)
        {
            return Result::Failure(path + " does not hold a JSON object");
        }
    }
    catch (const Poco::Exception& e)
    {
        return Result::Failure(path + ": " + e.displayText());
    }
    catch (const std::exception& e)
    {
        // Poco's Any cast reports a JSON array or value as a bad cast.
        return Result::Failure(path + " does not hold a JSON object (" + e.what() + ")");
    }
    return Result::Success();
}

} // namespace Velmora::Tools
