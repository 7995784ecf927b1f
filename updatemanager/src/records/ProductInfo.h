#pragma once

#include "records/ProductKey.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Velmora::UpdateManager
{

// What is known locally about a product.
struct ProductInfo
{
    std::string sku;
    std::string type;
    // Display name; the server's "name" fills it only while it is empty.
    std::string name;
    // Installed version as dotted text.
    std::string localVersion;
    // Default destination for archive installers.
    std::string installDirectory;
    // Ask the resources server about this product.
    bool getResources = true;
    // Per-product options ("64bit_only", "first_64bit_only").
    boost::property_tree::ptree properties;
    // Its parent folder is searched first for component information files.
    std::string prefsPath;

    ProductKey GetKey() const { return ProductKey(sku, type); }
};

} // namespace Velmora::UpdateManager
