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
};

} // namespace Velmora::UpdateManager
