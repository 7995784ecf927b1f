#pragma once

#include "Result.h"

#include <cstdint>
#include <string>

namespace Velmora::Signing
{

class SigningKey;
class TrustedKeys;

// What a sealed package says about itself, covered by its signature.
struct PackageSeal
{
    std::string product;           // the product it installs (a plain name)
    std::string version;           // its version text
    std::uint64_t contentSize = 0; // bytes of the package proper before the seal
    std::string signature;         // raw 64 bytes
};

// A package for the installer tool with a seal appended: the package bytes as they were,
// then a short text block naming product, version and the Ed25519 signature over a statement
// of product, version, content size and the SHA-256 of the content, then a fixed-size footer
// that gives the block's length. The signature thus covers every byte the installer will
// install or run; the format is documented in platform/tools/README.md.
class SignedPackage
{
public:
    // Appends a seal to the package file at path (which must not be sealed yet).
    static Result Seal(const std::string& path, const std::string& product, const std::string& version,
                       const SigningKey& key);

    // Reads the seal at the end of the open file; fails when there is none or it is malformed.
    static Result ReadSeal(int fd, PackageSeal& seal);

    // Reads the seal of the open file and checks its signature against keys over the content
    // as it is in the file now (hashed from fd, not from a path). Fails with a reason when the
    // package is unsealed, tampered with, or signed by a key that is not trusted.
    static Result Verify(int fd, const TrustedKeys& keys, PackageSeal& seal);

    // What a seal may name: a product is 1 to 64 of [A-Za-z0-9._-], not starting with '.'; a
    // version 1 to 64 printable ASCII characters without spaces.
    static bool IsValidProduct(const std::string& product);
    static bool IsValidVersion(const std::string& version);

    // The exact bytes that are signed.
    static std::string Statement(const std::string& product, const std::string& version, std::uint64_t contentSize,
                                 const std::string& sha256Hex);
};

} // namespace Velmora::Signing
