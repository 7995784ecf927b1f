#include "json_limits.h"

#include <gtest/gtest.h>

TEST(JsonLimitsTest, NestingIsMeasuredOutsideStrings)
{
    struct Case
    {
        std::string text;
        std::size_t limit;
        bool within;
    };
    const std::vector<Case> cases = {
        {"{}", 1, true},
        {"{\"a\":[1,{\"b\":2}]}", 3, true},
        {"{\"a\":[1,{\"b\":2}]}", 2, false},
        {"[[[]]]", 3, true},
        {"[[[[]]]]", 3, false},
        {"[][][][]", 1, true},
        {"{\"text\":\"[[[[[[{{{{\"}", 1, true},
        {"{\"text\":\"a\\\"[[[[\"}", 1, true},
        {"{\"text\":\"\\\\\"}[[", 1, false},
        {"]]]]][[", 2, true},
        {"", 0, true},
        {std::string(100000, '['), 64, false},
        {std::string(64, '[') + std::string(64, ']'), 64, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.within, Velmora::IsJsonNestingWithin(c.text, c.limit)) << c.text.substr(0, 40);
}
