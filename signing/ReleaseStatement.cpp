/*
 * Writes, signs, reads and checks the short text that ties a release file to its product, version,
 * size and hash. Sign checks the fields, builds the text and joins its base64 form to that of the
 * signature with a dot. Open goes the other way: it splits and decodes the value, verifies the
 * signature and then has Parse read the fields. Parse accepts a text only if Text would write it
 * again byte for byte, so each statement has a single form. Expiry and agreement with an expected
 * release are separate questions, answered by HasExpired and FirstDifference.
 */
#include "ReleaseStatement.h"

#include "SigningKey.h"
#include "TrustedKeys.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

namespace Velmora::Signing
{

namespace
{

constexpr const char* Header = "velmora-release 1\n";
// With four texts of 256 bytes, a 20-digit size, the hash and an expiry, a statement comes to 1200
// bytes, well inside MaximumStatementSize.
constexpr std::size_t MaximumValueLength = 256;
// Seven lines of at most a few hundred bytes: the bound keeps a hostile description from
// making the reader decode or parse much.
constexpr std::size_t MaximumStatementSize = 2048;
constexpr std::size_t Sha256HexLength = 64;
constexpr char Separator = '.';
// The keys Parse accepts. Their order in a statement is enforced by its comparison with Text, not
// by this list.
const char* const FieldNames[] = {"sku", "component", "version", "file", "size", "sha256", "expires"};
constexpr const char* UtcFormat = "%Y-%m-%dT%H:%M:%SZ";

// Seconds since the epoch of a time in the expires form; false when it is not one, byte for byte
// (the written form is the only one, and a date such as February 30 does not round-trip).
bool ReadUtcTime(const std::string& text, std::int64_t& seconds)
{
    std::tm parts{};
    char end = 0;
    // The seventh item read is the closing letter, so a count of 7 means that every part was
    // there. sscanf also lets blanks and signs through; the comparison with UtcTime below refuses
    // those.
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &end) != 7 ||
        end != 'Z')
        return false;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm carries impossible dates over instead of failing: 2023-02-30 becomes 2023-03-02,
    // which UtcTime writes differently from the text given.
    const std::time_t time = ::timegm(&parts);
    if (time == static_cast<std::time_t>(-1) || ReleaseStatement::UtcTime(time) != text)
        return false;
    seconds = time;
    return true;
}

// The length is counted in bytes, and bytes from 0x80 up are allowed, so UTF-8 text passes.
bool IsStatable(const std::string& value)
{
    if (value.empty() || value.size() > MaximumValueLength)
        return false;
    for (const char c : value)
    {
        // One line per field: no line break nor any other control character.
        const auto byte = static_cast<unsigned char>(c);
        // Compared as unsigned: where char is signed, a UTF-8 byte would be negative and count as
        // a control character.
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

// Upper-case digits are refused, so that a hash has one spelling and can be compared as plain
// text.
bool IsSha256Hex(const std::string& text)
{
    return text.size() == Sha256HexLength && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string Quoted(const std::string& value)
{
    return "\"" + value + "\"";
}

} // namespace

// The order of the lines and the leaving out of an empty component or expiry are part of the
// signed format. Changing either makes Parse refuse statements signed before. Nothing is checked
// here; Sign and Parse call IsWellFormed first.
std::string ReleaseStatement::Text() const
{
    std::string text = std::string(Header) + "sku=" + sku + "\n";
    if (!component.empty())
        text += "component=" + component + "\n";
    text += "version=" + version + "\nfile=" + file + "\nsize=" + std::to_string(size) + "\nsha256=" + sha256 + "\n";
    if (!expires.empty())
        text += "expires=" + expires + "\n";
    return text;
}

Result ReleaseStatement::IsWellFormed() const
{
    const std::pair<const char*, const std::string*> texts[] = {
        {"SKU", &sku}, {"component", &component}, {"version", &version}, {"file name", &file}};
    for (const auto& [name, value] : texts)
    {
        // Only a component names its kind.
        if (value == &component && component.empty())
            continue;
        if (!IsStatable(*value))
        {
            return Result::Failure(std::string("the ") + name + " " + Quoted(*value) +
                                   " cannot be stated: it must be 1 to 256 characters without control characters");
        }
    }
    if (!IsSha256Hex(sha256))
    {
        return Result::Failure("the SHA-256 " + Quoted(sha256) + " is not 64 lower-case hexadecimal digits");
    }
    std::int64_t seconds = 0;
    if (!expires.empty() && !ReadUtcTime(expires, seconds))
    {
        return Result::Failure("the expiry " + Quoted(expires) + " is not a time in UTC (YYYY-MM-DDTHH:MM:SSZ)");
    }
    return Result::Success();
}

Result ReleaseStatement::Parse(const std::string& text, ReleaseStatement& statement)
{
    const std::size_t headerLength = std::strlen(Header);
    if (text.size() > MaximumStatementSize || text.compare(0, headerLength, Header) != 0)
    {
        return Result::Failure("the statement does not start with \"velmora-release 1\"");
    }
    // The header matched, so text is not empty and back() is valid. The final line break also
    // guarantees that each find in the loop below succeeds.
    if (text.back() != '\n')
    {
        return Result::Failure("the statement's last line is unfinished");
    }
    std::map<std::string, std::string> fields;
    for (std::size_t start = headerLength; start < text.size();)
    {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Split at the first equals sign, so a value may itself contain one: "file=a=b.pkg" gives
        // the file "a=b.pkg".
        const std::size_t equals = line.find('=');
        const std::string key = line.substr(0, equals);
        if (equals == std::string::npos || !std::count(std::begin(FieldNames), std::end(FieldNames), key))
        {
            return Result::Failure("the statement holds a line that is none of its fields");
        }
        if (!fields.emplace(key, line.substr(equals + 1)).second)
        {
            return Result::Failure("the statement names " + key + " twice");
        }
    }
    ReleaseStatement read;
    // A field that was absent reads as empty here. IsWellFormed then refuses it, except for
    // component and expires, which may be missing.
    read.sku = fields["sku"];
    read.component = fields["component"];
    read.version = fields["version"];
    read.file = fields["file"];
    read.sha256 = fields["sha256"];
    read.expires = fields["expires"];
    const std::string& size = fields["size"];
    Poco::UInt64 number = 0;
    // Digits alone are let through to the parser, so no sign or blank gets in.
    if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos ||
        !Poco::NumberParser::tryParseUnsigned64(size, number))
    {
        return Result::Failure("the statement's size " + Quoted(size) + " is not a number of bytes");
    }
    read.size = number;
    if (const Result wellFormed = read.IsWellFormed(); !wellFormed)
    {
        return Result::Failure("in the statement, " + wellFormed.reason);
    }
    // One written form only (fields in order, no leading zeros): what Text writes, byte for byte.
    if (read.Text() != text)
    {
        return Result::Failure("the statement is not in its written form");
    }
    // Assigned last, so the caller's statement is unchanged on failure.
    statement = std::move(read);
    return Result::Success();
}

// Checks the fields before signing, so that a line break inside a value cannot add a line to the
// signed text. On failure value is left as it was.
Result ReleaseStatement::Sign(const SigningKey& key, std::string& value) const
{
    if (Result wellFormed = IsWellFormed(); !wellFormed)
        return wellFormed;
    const std::string text = Text();
    std::string raw;
    if (!key.Sign(text.data(), text.size(), raw))
    {
        return Result::Failure("cannot sign the release (no usable signing key)");
    }
    value = EncodeBase64(text) + Separator + EncodeSignature(raw);
    return Result::Success();
}

ReleaseStatement::Check ReleaseStatement::Open(const std::string& value, const TrustedKeys& keys,
                                               ReleaseStatement& statement, std::string& error)
{
    // Base64 uses no dot, so the first one ends the statement.
    const std::size_t separator = value.find(Separator);
    if (separator == std::string::npos)
    {
        // Decoded just to choose the message: a bare signature and plain garbage are both
        // malformed, but need different advice.
        std::string raw;
        error = DecodeSignature(value, raw)
                    ? "it is a signature over the file alone, which says nothing of product or version; the "
                      "release must be published again with a signed statement"
                    : "it is not a statement and a signature joined by a dot";
        return Check::Malformed;
    }
    std::string text;
    std::string raw;
    if (!DecodeBase64(value.substr(0, separator), MaximumStatementSize, text))
    {
        error = "its statement is not base64 of a short text";
        return Check::Malformed;
    }
    if (!DecodeSignature(value.substr(separator + 1), raw))
    {
        error = "its signature is not base64 of 64 bytes";
        return Check::Malformed;
    }
    // Only what the maker signed is read any further.
    if (!keys.Verify(text.data(), text.size(), raw))
    {
        error = "it does not verify with a trusted release key";
        return Check::NotVerified;
    }
    // Read into a local, so statement changes only when the result is Verified.
    ReleaseStatement read;
    if (const Result parsed = Parse(text, read); !parsed)
    {
        error = parsed.reason;
        return Check::Malformed;
    }
    statement = std::move(read);
    return Check::Verified;
}

bool ReleaseStatement::HasExpired(std::int64_t now) const
{
    std::int64_t seconds = 0;
    // A statement that was opened is well formed: an unreadable expiry only comes from a caller's
    // own statement, and counts as expired rather than as never expiring.
    if (expires.empty())
        return false;
    // The expiry second itself already counts as expired.
    return !ReadUtcTime(expires, seconds) || seconds <= now;
}

// Also the yardstick for ReadUtcTime, which accepts just what this writes. Zero gives
// "1970-01-01T00:00:00Z"; a time that cannot be expressed gives an empty string.
std::string ReleaseStatement::UtcTime(std::int64_t secondsSinceEpoch)
{
    const auto time = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm parts{};
    char text[32] = {};
    if (::gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, UtcFormat, &parts) == 0)
        return std::string();
    return text;
}

std::string ReleaseStatement::FileNameOf(const std::string& url)
{
    // Query and fragment go first, so a slash inside them is not taken for the last one of the
    // path.
    std::string path = url.substr(0, url.find_first_of("?#"));
    // The authority is no part of the path: "https://host" names no file.
    if (const std::size_t scheme = path.find("://"); scheme != std::string::npos)
    {
        const std::size_t start = path.find('/', scheme + 3);
        if (start == std::string::npos)
            return std::string();
        path.erase(0, start);
    }
    std::string name;
    try
    {
        Poco::URI::decode(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1), name);
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
    return name;
}

// Words the first mismatch for a message, with this statement's value before the expected one; an
// empty string means that the compared fields agree. The expiry is not compared.
std::string ReleaseStatement::FirstDifference(const ReleaseStatement& expected) const
{
    if (sku != expected.sku)
        return "product " + Quoted(sku) + ", not " + Quoted(expected.sku);
    if (component != expected.component)
    {
        const auto what = [](const std::string& kind) {
            return kind.empty() ? std::string("the product's installer") : "component " + Quoted(kind);
        };
        return what(component) + ", not " + what(expected.component);
    }
    if (version != expected.version)
        return (component.empty() ? "version " : "component hash ") + Quoted(version) + ", not " +
               Quoted(expected.version);
    if (file != expected.file)
        return "file " + Quoted(file) + ", not " + Quoted(expected.file);
    if (size != expected.size)
        return std::to_string(size) + " bytes, not " + std::to_string(expected.size);
    if (sha256 != expected.sha256)
        return "other bytes (SHA-256 " + sha256 + ", not " + expected.sha256 + ")";
    return std::string();
}

} // namespace Velmora::Signing
