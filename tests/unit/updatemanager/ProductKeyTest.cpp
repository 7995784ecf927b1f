#include "records/ProductKey.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using Velmora::UpdateManager::ProductKey;

TEST(ProductKeyTest, OrdersBySkuThenTypeBytewise)
{
    struct Case
    {
        ProductKey smaller;
        ProductKey larger;
    };
    const Case cases[] = {
        {{"A", "soft"}, {"A", "zz"}},
        {{"A", "zz"}, {"AB", "a"}},
        {{"A", "soft"}, {"AB", "a"}},
        {{"", "soft"}, {"A", ""}},
        {{"A", ""}, {"A", "a"}},
        {{"Z", "soft"}, {"a", "soft"}},
        // Bytes compare as unsigned values: a UTF-8 lead byte sorts after ASCII.
        {{"z", "soft"}, {"\xc3\xa9", "soft"}},
        {{"A", "soft"}, {"A", "soft\x80"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.smaller.sku + "/" + c.smaller.type + " < " + c.larger.sku + "/" + c.larger.type);
        EXPECT_TRUE(c.smaller < c.larger);
        EXPECT_FALSE(c.larger < c.smaller);
        EXPECT_FALSE(c.smaller == c.larger);
        EXPECT_TRUE(c.smaller != c.larger);
    }
}

TEST(ProductKeyTest, EqualWhenBothPartsAreEqual)
{
    const ProductKey key{"PX-100", "soft"};
    const ProductKey same{"PX-100", "soft"};
    EXPECT_TRUE(key == same);
    EXPECT_FALSE(key < same);
    EXPECT_FALSE(same < key);
    EXPECT_FALSE(key == ProductKey("PX-100", "firmware"));
    EXPECT_FALSE(key == ProductKey("PX-10", "soft"));
}

TEST(ProductKeyTest, ATableKeepsKeysInOrder)
{
    std::map<ProductKey, int> table;
    table[{"AB", "a"}] = 3;
    table[{"A", "zz"}] = 2;
    table[{"A", "soft"}] = 1;
    table[{"A", "soft"}] = 4;
    std::vector<int> order;
    for (const auto& entry : table)
        order.push_back(entry.second);
    EXPECT_EQ(order, (std::vector<int>{4, 2, 3}));
}
