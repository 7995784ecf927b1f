#pragma once

#include <string>
#include <tuple>
#include <utility>

namespace Velmora::UpdateManager
{

// Identifies a product record: (SKU, product type). The updater always uses the type "soft".
struct ProductKey
{
    std::string sku;
    std::string type;

    ProductKey() = default;
    ProductKey(std::string productSku, std::string productType)
        : sku(std::move(productSku)), type(std::move(productType))
    {
    }
};

// SKU first, then type; std::string compares bytes as unsigned values and a prefix orders first.
inline bool operator<(const ProductKey& left, const ProductKey& right)
{
    return std::tie(left.sku, left.type) < std::tie(right.sku, right.type);
}

inline bool operator==(const ProductKey& left, const ProductKey& right)
{
    return left.sku == right.sku && left.type == right.type;
}

inline bool operator!=(const ProductKey& left, const ProductKey& right)
{
    return !(left == right);
}

} // namespace Velmora::UpdateManager
