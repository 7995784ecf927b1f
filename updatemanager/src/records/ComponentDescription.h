#pragma once

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager
{

// One separately installable part of a release, as the resources server describes it.
struct ComponentDescription
{
    std::string permalink;
    std::string checksum;
    // Identity of the component and its latest version.
    std::string hash;
    std::string kind;
    std::uint64_t size = 0;
    // The maker's signed statement of what the component file is (SKU, kind, hash as version,
    // file name, size, SHA-256; see Signing::ReleaseStatement); empty when the server gives none.
    // Initialised here so that lists written without it stay complete initialisers.
    std::string signature{};
};

} // namespace Velmora::UpdateManager
