#include "ToolProcess.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

namespace {

Poco::JSON::Object::Ptr ReadJson(const std::string& path)
{
    Poco::JSON::Parser parser;
    return parser.parse(ReadFile(path)).extract<Poco::JSON::Object::Ptr>();
}

TEST(PublishTest, WritesTheReleaseDescriptionWithSizeAndMd5)
{
    TempDir dir;
    // A text whose MD5 is well known.
    const std::string installer = WriteIn(dir, "in/Demo_1.2.zip", "The quick brown fox jumps over the lazy dog");
    const std::string root = dir.Path() + "/root";

    std::string output;
    ASSERT_EQ(RunPublish({"--root", root, "--sku", "demo", "--version", "1.2", "--file", installer,
                          "--name", "Demo Product"},
                         &output),
              0);
    EXPECT_NE(output.find("published demo 1.2"), std::string::npos);
    EXPECT_EQ(ReadFile(root + "/files/Demo_1.2.zip"), ReadFile(installer));

    auto description = ReadJson(root + "/releases/demo.json");
    EXPECT_EQ(description->getValue<std::string>("product_sku"), "demo");
    EXPECT_EQ(description->getValue<std::string>("name"), "Demo Product");
    EXPECT_EQ(description->getValue<std::string>("version"), "1.2");
    EXPECT_EQ(description->getValue<std::string>("permalink"), "{{SERVER}}/files/Demo_1.2.zip");
    EXPECT_EQ(description->getValue<Poco::UInt64>("size"), 43u);
    EXPECT_EQ(description->getValue<std::string>("checksum"), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(description->getObject("links")->getObject("product_page")->getValue<std::string>("href"),
              "{{SERVER}}/products/demo");
}

TEST(PublishTest, ReplacesAnEarlierReleaseAndUsesTheBaseUrl)
{
    TempDir dir;
    const std::string root = dir.Path() + "/root";
    const std::string first = WriteIn(dir, "Demo_1.0.zip", "");
    const std::string second = WriteIn(dir, "Demo_1.1.zip", std::string(70000, 'x'));

    ASSERT_EQ(RunPublish({"--root", root, "--sku", "demo", "--version", "1.0", "--file", first}), 0);
    ASSERT_EQ(RunPublish({"--root", root, "--sku", "demo", "--version", "1.1", "--file", second, "--base-url",
                          "https://updates.example.test/", "--product-page", "https://example.test/demo"}),
              0);

    auto description = ReadJson(root + "/releases/demo.json");
    EXPECT_EQ(description->getValue<std::string>("name"), "demo");
    EXPECT_EQ(description->getValue<std::string>("version"), "1.1");
    EXPECT_EQ(description->getValue<std::string>("permalink"), "https://updates.example.test/files/Demo_1.1.zip");
    EXPECT_EQ(description->getValue<Poco::UInt64>("size"), 70000u);
    EXPECT_EQ(description->getValue<std::string>("checksum"), "bbe08e77a44b51de811b3d30272b9916");
    EXPECT_EQ(description->getObject("links")->getObject("product_page")->getValue<std::string>("href"),
              "https://example.test/demo");
}

TEST(PublishTest, RefusesUnusableInput)
{
    TempDir dir;
    const std::string root = dir.Path() + "/root";
    const std::string good = WriteIn(dir, "Demo_1.0.zip", "data");
    const std::string spaced = WriteIn(dir, "Demo 1.0.zip", "data");

    const std::vector<std::vector<std::string>> cases = {
        {"--root", root, "--sku", "demo", "--version", "1.0"},
        {"--root", root, "--sku", "demo", "--file", good},
        {"--root", root, "--sku", "../demo", "--version", "1.0", "--file", good},
        {"--root", root, "--sku", "demo", "--version", "1.0", "--file", spaced},
        {"--root", root, "--sku", "demo", "--version", "1.0", "--file", dir.Path() + "/missing.zip"},
        {"--root", root, "--sku", "demo", "--version", "1.0", "--file", dir.Path()},
        {"--root", root, "--sku", "demo", "--version", "1.0", "--file", good, "--colour", "blue"},
    };
    for (const auto& args : cases) {
        EXPECT_NE(RunPublish(args), 0);
        EXPECT_FALSE(Poco::File(root + "/releases/demo.json").exists());
    }
}

} // namespace
