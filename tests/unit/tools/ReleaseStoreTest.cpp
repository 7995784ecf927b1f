// Reading published release descriptions: what is served, and files the server refuses to
// parse (too large or too deeply nested for the recursive JSON parser).
#include "ReleaseStore.h"

#include "TemporaryDirectory.h"
#include "json_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Velmora::Test::TemporaryDirectory;
using Velmora::Test::WriteFile;
using Velmora::Tools::ReleaseStore;

// The test's own copy of the server's size limit, 1048576 bytes. A description of exactly this
// size must be read and one a byte longer refused, so the two have to change together.
constexpr std::size_t MaxDescriptionSize = 1 << 20;

// Nested(2, "[", "]") gives [[1]]: the scalar in the middle adds no level, so the text is exactly
// depth levels deep.
std::string Nested(std::size_t depth, const std::string& open, const std::string& close)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

// extra lands just before the closing brace, so it has to start with a comma. Reading replaces
// {{SERVER}} with the address given to ReadDescription.
std::string Description(const std::string& extra = "")
{
    return R"({"product_sku": "prod", "version": "2.0", "permalink": "{{SERVER}}/files/a.zip")" + extra + "}";
}

// A valid description of exactly the given size.
std::string Padded(std::size_t size)
{
    // head ends with the object's brace, which here falls inside the unclosed notes string; it is
    // dropped below and tail closes both. The length is (head - 1) + (size - head + 1 - 2) + 2 =
    // size. A size below head.size() + 1 would wrap the unsigned count.
    const std::string head = Description(R"(, "notes": ")");
    const std::string tail = "\"}";
    return head.substr(0, head.size() - 1) + std::string(size - head.size() + 1 - tail.size(), ' ') + tail;
}

class ReleaseStoreTest : public ::testing::Test
{
protected:
    ReleaseStoreTest() : store(directory.Path()) {}

    // permalink changes only when the read succeeds; after a refusal it keeps its earlier value.
    bool Read(const std::string& text, std::string& error)
    {
        WriteFile(store.DescriptionPath("prod"), text);
        Poco::JSON::Object::Ptr description;
        const Velmora::Result read = store.ReadDescription("prod", "http://127.0.0.1:8080", description);
        error = read.reason;
        if (read)
            permalink = description->getValue<std::string>("permalink");
        return read.ok;
    }

    TemporaryDirectory directory;
    ReleaseStore store;
    std::string permalink;
};

TEST_F(ReleaseStoreTest, DescriptionIsReadWithTheServersAddress)
{
    std::string error;
    ASSERT_TRUE(Read(Description(), error)) << error;
    EXPECT_EQ(permalink, "http://127.0.0.1:8080/files/a.zip");
    EXPECT_EQ(error, "");
}

TEST_F(ReleaseStoreTest, DescriptionsAtTheLimitsAreRead)
{
    const std::vector<std::string> cases = {
        Padded(MaxDescriptionSize),
        // The object itself is the first level.
        Description(R"(, "x": )" + Nested(Velmora::MaxJsonNesting - 1, "[", "]")),
        Description(R"(, "x": )" + Nested(Velmora::MaxJsonNesting - 1, R"({"a": )", "}")),
    };
    for (const std::string& text : cases)
    {
        std::string error;
        EXPECT_TRUE(Read(text, error)) << error;
        EXPECT_EQ(permalink, "http://127.0.0.1:8080/files/a.zip");
    }
}

TEST_F(ReleaseStoreTest, OversizedOrDeepDescriptionsAreRefusedWithTheirReason)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string reason;
    };
    // The bare brackets and the 50000 objects (about 350000 bytes) stay below the size limit, so
    // only their depth can refuse them. The last case breaks both limits and has to report the
    // size.
    const std::vector<Case> cases = {
        {"brackets", std::string(200000, '['), " is nested deeper than 64 levels"},
        {"deep arrays", Description(R"(, "x": )" + Nested(Velmora::MaxJsonNesting, "[", "]")),
         " is nested deeper than 64 levels"},
        {"deep objects", Description(R"(, "x": )" + Nested(50000, R"({"a": )", "}")),
         " is nested deeper than 64 levels"},
        {"too large", Padded(MaxDescriptionSize + 1), " is too large"},
        {"too large and deep", std::string(MaxDescriptionSize + 1, '['), " is too large"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(Read(c.text, error));
        EXPECT_EQ(error, store.DescriptionPath("prod") + c.reason);
    }
}

} // namespace
