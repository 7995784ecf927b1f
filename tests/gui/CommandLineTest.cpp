// The option state machine, the quoting of relaunch arguments and the relaunch program path.
#include "JUCEUpdaterApplication.h"

#include <gtest/gtest.h>

using Velmora::Updater::CommandLine;
using Velmora::Updater::ParseCommandLine;
using Velmora::Updater::QuoteRelaunchArgument;
using Velmora::Updater::RelaunchProgramPath;

namespace
{

// One argument vector and the parse result expected for it. Where usable is false, the remaining
// fields are placeholders that are not compared.
struct ParseCase
{
    std::vector<std::string> arguments;
    bool usable;
    std::string sku;
    std::string server;
    std::string affinity;
    std::vector<std::string> relaunch;
};

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseCommandLineTest, ReadsTheArgumentVector)
{
    const ParseCase& c = GetParam();
    const CommandLine parsed = ParseCommandLine(c.arguments);
    EXPECT_EQ(parsed.usable, c.usable);
    // A rejected command line promises nothing about its other fields, so they are left unread.
    if (!c.usable)
        return;
    EXPECT_EQ(parsed.sku, c.sku);
    EXPECT_EQ(parsed.server, c.server);
    EXPECT_EQ(parsed.affinity, c.affinity);
    EXPECT_EQ(parsed.relaunchArguments, c.relaunch);
}

// An option takes the next argument whatever it looks like, so "--product-sku" "--server" gives
// the sku "--server". A repeated option overwrites the earlier value, even with an empty one. From
// the first "--" on, arguments are only quoted and collected: the later "--server" "S" leaves
// server empty, and a second "--" is passed on.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLineTest,
    ::testing::Values(
        ParseCase{{}, false, "", "", "", {}}, ParseCase{{"--product-sku", "X", "--server"}, false, "", "", "", {}},
        ParseCase{{"--server", "S"}, false, "", "", "", {}}, ParseCase{{"--product-sku", ""}, false, "", "", "", {}},
        ParseCase{{"--product-sku", "X", "--affinity"}, false, "", "", "", {}},
        ParseCase{{"--product-sku", "X"}, true, "X", "", "", {}},
        ParseCase{{"foo", "--product-sku", "X", "bar"}, true, "X", "", "", {}},
        ParseCase{{"--product-sku", "--server"}, true, "--server", "", "", {}},
        ParseCase{{"--product-sku", "A", "--product-sku", "B"}, true, "B", "", "", {}},
        ParseCase{{"--affinity", "a", "--affinity", "", "--product-sku", "X"}, true, "X", "", "", {}},
        ParseCase{{"--product-sku", "X", "--server", "S", "--affinity", "staging"}, true, "X", "S", "staging", {}},
        ParseCase{{"--product-sku", "X", "--"}, true, "X", "", "", {}},
        ParseCase{{"--product-sku", "X", "--", "/path/App", "--server", "S"},
                  true,
                  "X",
                  "",
                  "",
                  {"\"/path/App\"", "\"--server\"", "\"S\""}},
        ParseCase{
            {"--product-sku", "X", "--", "My App", "--", ""}, true, "X", "", "", {"\"My App\"", "\"--\"", "\"\""}},
        ParseCase{{"--Product-Sku", "X"}, false, "", "", "", {}}));

TEST(RelaunchQuotingTest, QuotesAreAddedOnlyWhereMissing)
{
    // Each end is looked at on its own: "\"start" gains just the closing quote. A lone quote
    // counts as both its start and its end and stays as it is. Quotes inside the text are not
    // escaped, as in mid"dle.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"a b", "\"a b\""},
        {"\"both\"", "\"both\""},
        {"\"start", "\"start\""},
        {"end\"", "\"end\""},
        {"", "\"\""},
        {"\"", "\""},
        {"mid\"dle", "\"mid\"dle\""},
        {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
    };
    for (const auto& [argument, expected] : cases)
        EXPECT_EQ(QuoteRelaunchArgument(argument), expected) << argument;
}

TEST(RelaunchQuotingTest, ProgramPathLosesOneQuoteAtEachEnd)
{
    // Only one quote goes from each end, so a doubled pair leaves one pair behind. A lone quote
    // becomes empty, and text without quotes passes through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"\"/usr/bin/product\"", "/usr/bin/product"},
        {"\"\"/odd\"\"", "\"/odd\""},
        {"/plain", "/plain"},
        {"\"", ""},
        {"\"\"", ""},
        {"--disable-auto-update", "--disable-auto-update"},
    };
    for (const auto& [first, expected] : cases)
        EXPECT_EQ(RelaunchProgramPath(first), expected) << first;
}

} // namespace
