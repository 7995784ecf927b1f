#pragma once

#include "Result.h"

#include <cstdint>
#include <string>

namespace Velmora::Signing
{

class SigningKey;
class TrustedKeys;

// What the maker's release signature is for: "the file FILE of SIZE bytes with this SHA-256 is
// release VERSION of product SKU" (for a component: component KIND of SKU, VERSION being the
// component's hash). The signature covers this statement, not the file alone, so a server or
// mirror cannot hand out an old release's file and signature as a newer version, as another
// product, or under another name: the updater compares every field with what it acts on.
//
// The statement's exact text, every line ending in "\n", the component line only for a component:
//
//     velmora-release 1
//     sku=SKU
//     component=KIND
//     version=VERSION
//     file=FILE
//     size=SIZE
//     sha256=SHA256
//     expires=YYYY-MM-DDTHH:MM:SSZ
//
// SIZE is decimal without leading zeros, SHA256 64 lower-case hexadecimal digits, the optional
// expires line a time in UTC after which the statement no longer counts (a server that keeps
// handing out an old release cannot hold the product there for ever); the other values are 1 to
// 256 bytes without control characters.
//
// In a release description, "signature" carries the statement and the Ed25519 signature over
// its exact bytes, each in base64 on one line, joined by a dot: "STATEMENT.SIGNATURE".
struct ReleaseStatement
{
    std::string sku;
    // The component's kind; empty for the product's installer.
    std::string component;
    // The release's version text; for a component, its hash.
    std::string version;
    // The file's name as published: the permalink's last segment.
    std::string file;
    std::uint64_t size = 0;
    // Lower-case hexadecimal.
    std::string sha256;
    // "YYYY-MM-DDTHH:MM:SSZ" (UTC); empty: the statement does not expire.
    std::string expires;

    // The exact bytes that are signed.
    std::string Text() const;

    // Fails with a reason when a field cannot be stated (empty, too long, a control character,
    // a SHA-256 that is not 64 lower-case hexadecimal digits).
    Result IsWellFormed() const;

    // Reads what Text wrote, and nothing else: one written form only.
    static Result Parse(const std::string& text, ReleaseStatement& statement);

    // The "signature" value of a release description: this statement signed with key.
    Result Sign(const SigningKey& key, std::string& value) const;

    enum class Check
    {
        Verified,
        // Not a statement and a signature in the written form.
        Malformed,
        // Well formed, but not signed by any of the keys (or the keys are empty).
        NotVerified,
    };
    // Reads a "signature" value: its signature must verify against one of keys over the
    // statement it carries; statement is set only then. error says why otherwise.
    static Check Open(const std::string& value, const TrustedKeys& keys, ReleaseStatement& statement,
                      std::string& error);

    // True when the statement expires at or before now (seconds since the epoch).
    bool HasExpired(std::int64_t now) const;
    // A time as the expires line writes it.
    static std::string UtcTime(std::int64_t secondsSinceEpoch);

    // The name a permalink's statement gives its file: the last segment of the URL's path,
    // percent-decoded, without query or fragment ("https://cdn/a/App%202.zip?token=x" gives
    // "App 2.zip"); empty when the path names no file. Publisher and updater both use it.
    static std::string FileNameOf(const std::string& url);

    // In words, the first field in which this (signed) statement names something else than
    // expected, e.g. "version 1.0, not 9.9"; empty when they agree in every field.
    std::string FirstDifference(const ReleaseStatement& expected) const;
};

} // namespace Velmora::Signing
