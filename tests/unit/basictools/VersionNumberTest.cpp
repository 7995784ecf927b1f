#include "VersionNumber.h"

#include <gtest/gtest.h>

using Velmora::ToVersionNumber;
using Velmora::VersionNumber;

namespace
{

constexpr VersionNumber Fields(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::uint64_t build)
{
    return (major << 48) | (minor << 32) | (patch << 16) | build;
}

struct VersionCase
{
    const char* text;
    VersionNumber expected;
};

const VersionCase kCases[] = {
    {"", 0},
    {"7", 0},
    {".", 0},
    {"1.", 0},
    {".1", 0},
    {"1..2", 0},
    {"1.2", Fields(1, 2, 0, 0)},
    {"10.11.6", Fields(10, 11, 6, 0)},
    {"1.2.3.4", Fields(1, 2, 3, 4)},
    {"1.2.3.4.x", Fields(1, 2, 3, 4)},
    {"1.2.x.4", 0},
    {"65535.0", Fields(65535, 0, 0, 0)},
    {"65536.0", 0},
    {"00001.0002", Fields(1, 2, 0, 0)},
    {"+1.2", Fields(1, 2, 0, 0)},
    {"+.2", 0},
    {"-1.0", Fields(65535, 0, 0, 0)},
    {"-0.1", Fields(0, 1, 0, 0)},
    {"1.-1", Fields(1, 65535, 0, 0)},
    {"x1.2", 0},
    {"1.2 ", 0},
    {"1.2.3b", 0},
    {"1.2-beta", 0},
    {"1.2.3.4.", Fields(1, 2, 3, 4)},
    {"99999999999999999999.1", 0},
};

} // namespace

TEST(VersionNumberTest, ConvertsEveryCaseOfTheTable)
{
    for (const VersionCase& c : kCases)
        EXPECT_EQ(ToVersionNumber(c.text), c.expected) << "input \"" << c.text << "\"";
}

TEST(VersionNumberTest, OrdersAsUnsignedNumbers)
{
    EXPECT_EQ(ToVersionNumber("2.0"), ToVersionNumber("2.0.0.0"));
    EXPECT_GT(ToVersionNumber("1.10"), ToVersionNumber("1.9"));
    EXPECT_EQ(ToVersionNumber("1.2.3.4"), ToVersionNumber("1.2.3.4.99"));
    EXPECT_GT(ToVersionNumber("-1.0"), ToVersionNumber("9999.9999.9999.9999"));
    EXPECT_GT(ToVersionNumber("32768.0"), ToVersionNumber("32767.65535.65535.65535"));
}
