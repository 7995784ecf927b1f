#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Velmora::Test
{

// What a test package for the bundle's installer holds: payload files by their path below
// the install root (e.g. "tmp/x/file") and an optional postinstall script.
struct PackageContents
{
    std::vector<std::pair<std::string, std::string>> payload;
    std::string postinstall;
};

// Writes an uncompressed tar package (payload/, scripts/postinstall), so that tests can find
// and change single bytes of it. False with a reason on failure.
bool MakePackage(const std::string& packagePath, const PackageContents& contents, std::string& error);

// Seals the package for product and version with the private key at keyPath.
bool SealPackage(const std::string& packagePath, const std::string& product, const std::string& version,
                 const std::string& keyPath, std::string& error);

// Both of the above.
bool MakeSignedPackage(const std::string& packagePath, const PackageContents& contents, const std::string& product,
                       const std::string& version, const std::string& keyPath, std::string& error);

} // namespace Velmora::Test
