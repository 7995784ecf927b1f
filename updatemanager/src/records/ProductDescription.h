#pragma once

#include "records/ComponentDescription.h"
#include "records/ProductInfo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// Local information followed by what the resources server says about the latest release.
// The ProductInfo part can be overwritten on its own through a ProductInfo reference.
struct ProductDescription : ProductInfo
{
    std::string latestVersion;
    std::string permalink;
    std::string productPageLink;
    // "file://" URL of local release notes; always empty here (no resources folder).
    std::string releaseNotesUrl;
    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    bool only64Bit = false;
    std::string productResourcesLink;
    std::string faqLink;
    // Expected installer size in bytes, 0 when unknown.
    std::uint64_t size = 0;
    // Expected MD5 of the installer, lower-case hexadecimal.
    std::string checksum;
    // The maker's signed statement of what the installer is (SKU, version, file name, size,
    // SHA-256; see Signing::ReleaseStatement), signed with one of its release keys; empty when
    // the server gives none.
    std::string signature;
    std::string buyLink;
    // The installer's chunk index, for a download that fetches only what the kept previous
    // installer lacks; an empty URL when the release names none (or names it incompletely).
    std::string chunksUrl;
    std::uint64_t chunksSize = 0;
    std::string chunksSha256;
    // The SKU exactly as the server sent it.
    std::string serverSku;
    // The product's name as the server gives it, for the user; empty when it gives none (the
    // record's name is the local one when there is one).
    std::string serverName;
    int majorVersion = 0;
    std::vector<ComponentDescription> components;
};

} // namespace Velmora::UpdateManager
