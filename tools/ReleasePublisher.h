#pragma once

#include "Result.h"

#include <cstdint>
#include <string>

namespace Velmora::Tools
{

struct PublishRequest
{
    std::string root;
    std::string sku;
    std::string version;
    std::string installer;              // the installer file to publish
    std::string baseUrl = "{{SERVER}}"; // where the files will be served from
    std::string name;                   // display name; the SKU when empty
    std::string productPage;            // product page link; BASE/products/SKU when empty
    std::string signingKey;             // Ed25519 private key (PEM); no signature when empty
    bool chunkIndex = true;             // write files/NAME.chunks and name it in the description
    // Where updaters download the installer (a CDN's address, with a query if it needs one);
    // BASE/files/NAME when empty. The signed file name is its path's last segment.
    std::string permalink;
    int expiresInDays = 0; // the signed statement expires this many days from now; 0: never
};

struct PublishResult
{
    std::string installerPath;   // the copy under ROOT/files
    std::string descriptionPath; // ROOT/releases/SKU.json
    std::string permalink;
    std::uint64_t size = 0;
    std::string checksum;   // lower-case MD5 hex
    std::string signature;  // the signed release statement (Signing::ReleaseStatement), or empty
    std::string chunksPath; // ROOT/files/NAME.chunks, or empty when none was written
    std::uint64_t chunksSize = 0;
    std::string chunksSha256; // lower-case hex of the index file
};

// Puts an installer into a publisher's root and writes the release
// description the resources server hands out for its SKU.
class ReleasePublisher
{
public:
    static Result Publish(const PublishRequest& request, PublishResult& result);

    // Lower-case hexadecimal MD5 of a file; empty when it cannot be read.
    static std::string FileChecksum(const std::string& path);
};

} // namespace Velmora::Tools
