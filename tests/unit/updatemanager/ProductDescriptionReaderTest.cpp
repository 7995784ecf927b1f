#include "engine/ProductDescriptionReader.h"

#include "LogCapture.h"
#include "TemporaryDirectory.h"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using Velmora::UpdateManager::ComponentDescription;
using Velmora::UpdateManager::ProductDescription;
using Velmora::UpdateManager::ReadProductDescription;
namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace
{

ptree Json(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

ProductDescription Product(const std::string& sku, const std::string& name = "")
{
    ProductDescription product;
    product.sku = sku;
    product.type = "soft";
    product.name = name;
    product.localVersion = "0.0";
    return product;
}

// Enables the "description" category with standard output redirected into a string, so the
// reader's log lines can be checked; the test runner's own output is restored afterwards.
class ProductDescriptionReaderTest : public ::testing::Test
{
protected:
    std::string Logged() const { return m_log.Text(); }

    Velmora::Test::TemporaryDirectory m_tempDir;
    fs::path m_dir{m_tempDir.Path()};
    Velmora::Test::LogCapture m_log{"description debug\n"};
};

const char* const kFullDescription = R"({
    "product_sku": "PX-100",
    "product_id": 4711,
    "name": "Product X",
    "permalink": "https://example.invalid/files/ProductX_10.2.dmg",
    "version": "10.2.1",
    "links": {
        "product_page": {"href": "https://example.invalid/px"},
        "faq_page": {"href": "https://example.invalid/px/faq"},
        "buy": {"href": "https://example.invalid/px/buy"},
        "product_resources": {"href": "https://example.invalid/px/res"}
    },
    "resources_site_link": "https://example.invalid/unused",
    "platform_min_version": "10.13",
    "platform_max_version": "14.0",
    "platform_display_version": "macOS 10.13 or later",
    "size": 123456,
    "checksum": "0123456789abcdef0123456789abcdef",
    "components": [
        {"permalink": "https://example.invalid/c1.zip", "checksum": "aa", "hash": "h1", "kind": "Core", "size": "10"},
        {"permalink": "https://example.invalid/c2.zip", "checksum": "bb", "hash": "h2", "kind": "Extras", "size": 20}
    ]
})";

} // namespace

TEST_F(ProductDescriptionReaderTest, CopiesEveryFieldOfAMatchingDescription)
{
    ProductDescription product = Product("PX-100");
    product.releaseNotesUrl = "file:///stale.html";
    product.components.push_back(ComponentDescription{"old", "old", "old", "old", 1});

    ASSERT_TRUE(ReadProductDescription(product, Json(kFullDescription)));

    EXPECT_EQ(product.name, "Product X");
    EXPECT_EQ(product.latestVersion, "10.2.1");
    EXPECT_EQ(product.permalink, "https://example.invalid/files/ProductX_10.2.dmg");
    EXPECT_EQ(product.productPageLink, "https://example.invalid/px");
    EXPECT_EQ(product.faqLink, "https://example.invalid/px/faq");
    EXPECT_EQ(product.buyLink, "https://example.invalid/px/buy");
    EXPECT_EQ(product.productResourcesLink, "https://example.invalid/px/res");
    EXPECT_EQ(product.releaseNotesUrl, "");
    EXPECT_EQ(product.platformMinVersion, "10.13");
    EXPECT_EQ(product.platformMaxVersion, "14.0");
    EXPECT_EQ(product.platformDisplayVersion, "macOS 10.13 or later");
    EXPECT_FALSE(product.only64Bit);
    EXPECT_EQ(product.size, 123456u);
    EXPECT_EQ(product.checksum, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(product.serverSku, "PX-100");
    EXPECT_EQ(product.majorVersion, 10);
    // Local information is not the server's to change.
    EXPECT_EQ(product.sku, "PX-100");
    EXPECT_EQ(product.type, "soft");
    EXPECT_EQ(product.localVersion, "0.0");

    ASSERT_EQ(product.components.size(), 2u);
    EXPECT_EQ(product.components[0].permalink, "https://example.invalid/c1.zip");
    EXPECT_EQ(product.components[0].checksum, "aa");
    EXPECT_EQ(product.components[0].hash, "h1");
    EXPECT_EQ(product.components[0].kind, "Core");
    EXPECT_EQ(product.components[0].size, 10u);
    EXPECT_EQ(product.components[1].kind, "Extras");
    EXPECT_EQ(product.components[1].size, 20u);
    EXPECT_EQ(Logged(), "");
}

TEST_F(ProductDescriptionReaderTest, KeepsANameItAlreadyHasAndNeedsNoneFromTheServer)
{
    ProductDescription product = Product("PX-100", "My Product");
    ASSERT_TRUE(ReadProductDescription(product, Json(kFullDescription)));
    EXPECT_EQ(product.name, "My Product");

    ProductDescription named = Product("A", "Known");
    EXPECT_TRUE(ReadProductDescription(named, Json(R"({"product_sku":"A","permalink":"p","version":"1.0",
        "resources_site_link":"r"})")));
    EXPECT_EQ(named.name, "Known");

    ProductDescription unnamed = Product("A");
    EXPECT_FALSE(ReadProductDescription(unnamed, Json(R"({"product_sku":"A","permalink":"p","version":"1.0",
        "resources_site_link":"r"})")));
    EXPECT_NE(Logged().find("AddResourceServerInfoParse error: No such node (name)"), std::string::npos) << Logged();
}

TEST_F(ProductDescriptionReaderTest, MatchesByProductIdGivenAsANumber)
{
    ProductDescription product = Product("4711");
    ASSERT_TRUE(ReadProductDescription(product, Json(kFullDescription)));
    EXPECT_EQ(product.serverSku, "PX-100");
    EXPECT_EQ(product.latestVersion, "10.2.1");
}

TEST_F(ProductDescriptionReaderTest, DescriptionOfAnotherProductLeavesTheRecordAloneSilently)
{
    ProductDescription product = Product("OTHER", "Name");
    product.latestVersion = "1.0";
    product.platformDisplayVersion = "kept";
    product.components.push_back(ComponentDescription{"u", "c", "h", "k", 5});

    EXPECT_FALSE(ReadProductDescription(product, Json(kFullDescription)));

    EXPECT_EQ(product.name, "Name");
    EXPECT_EQ(product.latestVersion, "1.0");
    EXPECT_EQ(product.platformDisplayVersion, "kept");
    EXPECT_EQ(product.serverSku, "");
    EXPECT_EQ(product.components.size(), 1u);
    EXPECT_EQ(Logged(), "");
}

TEST_F(ProductDescriptionReaderTest, RequiredKeysMissingAreParseErrorsNamingTheKey)
{
    struct Case
    {
        const char* json;
        const char* missingKey;
    };
    const Case cases[] = {
        {R"({"product_id":"A","permalink":"p","version":"1.0","resources_site_link":"r"})", "product_sku"},
        {R"({"product_sku":"A","version":"1.0","resources_site_link":"r"})", "permalink"},
        {R"({"product_sku":"A","permalink":"p","resources_site_link":"r"})", "version"},
        {R"({"product_sku":"A","permalink":"p","version":"1.0"})", "resources_site_link"},
        {R"({"product_sku":"A","permalink":"p","version":"1.0","links":{"product_page":{"href":""}}})",
         "resources_site_link"},
    };
    for (const Case& c : cases)
    {
        m_log.Clear();
        ProductDescription product = Product("A", "Name");
        product.permalink = "old";
        EXPECT_FALSE(ReadProductDescription(product, Json(c.json))) << c.json;
        EXPECT_NE(Logged().find(std::string("AddResourceServerInfoParse error: No such node (") + c.missingKey + ")"),
                  std::string::npos)
            << Logged();
        // Nothing is stored before the links have been read.
        EXPECT_EQ(product.permalink, "old");
        EXPECT_EQ(product.serverSku, "");
    }
}

TEST_F(ProductDescriptionReaderTest, ResourcesSiteLinkStandsInForAMissingProductPage)
{
    ProductDescription product = Product("A", "Name");
    ASSERT_TRUE(ReadProductDescription(product, Json(R"({"product_sku":"A","permalink":"p","version":"1.0",
        "links":{"product_page":{"href":""},"buy":{"href":"b"}},"resources_site_link":"https://r"})")));
    EXPECT_EQ(product.productPageLink, "https://r");
    EXPECT_EQ(product.buyLink, "b");
    EXPECT_EQ(product.faqLink, "");
}

TEST_F(ProductDescriptionReaderTest, SixtyFourBitRules)
{
    struct Case
    {
        const char* only64;  // nullptr: property absent
        const char* first64; // nullptr: property absent
        const char* version;
        const char* display;
        bool expectedOnly64;
        const char* expectedDisplay;
    };
    const Case cases[] = {
        {nullptr, nullptr, "2.0", "macOS", false, "macOS"},
        {"true", nullptr, "2.0", "macOS", true, "macOS 64 bit"},
        {"1", nullptr, "2.0", "macOS", true, "macOS 64 bit"},
        {"0", nullptr, "2.0", "macOS", false, "macOS"},
        {"false", "2.0", "2.0", "macOS", true, "macOS 64 bit"},
        {"false", "2.0.1", "2.0", "macOS", false, "macOS"},
        {nullptr, "1.9", "2.0", "", true, " 64 bit"},
        // An unparseable first version is 0, which every release reaches.
        {nullptr, "soon", "2.0", "macOS", true, "macOS 64 bit"},
        {nullptr, "soon", "garbage", "macOS", true, "macOS 64 bit"},
        {"true", nullptr, "2.0", "Intel x86_64 only", true, "Intel x86_64 only"},
        {"true", nullptr, "2.0", "1964", true, "1964"},
        {"not a bool", nullptr, "2.0", "macOS", false, "macOS"},
    };
    for (const Case& c : cases)
    {
        ProductDescription product = Product("A", "Name");
        product.only64Bit = !c.expectedOnly64;
        if (c.only64)
            product.properties.put("64bit_only", c.only64);
        if (c.first64)
            product.properties.put("first_64bit_only", c.first64);
        ptree element;
        element.put("product_sku", "A");
        element.put("permalink", "p");
        element.put("version", c.version);
        element.put("resources_site_link", "r");
        element.put("platform_display_version", c.display);
        ASSERT_TRUE(ReadProductDescription(product, element));
        EXPECT_EQ(product.only64Bit, c.expectedOnly64)
            << (c.only64 ? c.only64 : "-") << " / " << (c.first64 ? c.first64 : "-") << " / " << c.version;
        EXPECT_EQ(product.platformDisplayVersion, c.expectedDisplay);
    }
}

TEST_F(ProductDescriptionReaderTest, SizeIsAnUnsignedDecimalOrZero)
{
    struct Case
    {
        const char* sizeJson; // nullptr: key absent
        std::uint64_t expected;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"5000", 5000},
        {"\"5000\"", 5000},
        {"3000000000", 3000000000ull},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"\"abc\"", 0},
        {"\"12abc\"", 0},
        {"-5", 0},
        {"1.5", 0},
        {"\"\"", 0},
        {"{}", 0},
    };
    for (const Case& c : cases)
    {
        std::string json = R"({"product_sku":"A","permalink":"p","version":"1.0","resources_site_link":"r")";
        if (c.sizeJson)
            json += std::string(R"(,"size":)") + c.sizeJson;
        json += "}";
        ProductDescription product = Product("A", "Name");
        product.size = 77;
        ASSERT_TRUE(ReadProductDescription(product, Json(json))) << json;
        EXPECT_EQ(product.size, c.expected) << json;
    }
}

TEST_F(ProductDescriptionReaderTest, MajorVersionIsTheLeadingNumber)
{
    struct Case
    {
        const char* version;
        int expected;
    };
    const Case cases[] = {
        {"10.2", 10}, {"7", 7}, {"3.1.4.1", 3}, {" +4.0", 4}, {"-2.0", -2},         {"12abc.1", 12},
        {"abc", 0},   {"", 0},  {".5", 0},      {"v2.0", 0},  {"99999999999.1", 0},
    };
    for (const Case& c : cases)
    {
        ProductDescription product = Product("A", "Name");
        product.majorVersion = 99;
        ptree element;
        element.put("product_sku", "A");
        element.put("permalink", "p");
        element.put("version", c.version);
        element.put("resources_site_link", "r");
        ASSERT_TRUE(ReadProductDescription(product, element)) << c.version;
        EXPECT_EQ(product.majorVersion, c.expected) << c.version;
        EXPECT_EQ(product.latestVersion, c.version);
    }
}

TEST_F(ProductDescriptionReaderTest, ComponentsOfTheUpdaterItselfOrIncompleteAreDropped)
{
    ProductDescription product = Product("A", "Name");
    ASSERT_TRUE(ReadProductDescription(product, Json(R"({"product_sku":"A","permalink":"p","version":"1.0",
        "resources_site_link":"r","components":[
        {"permalink":"u1","checksum":"c1","hash":"h1","kind":"omx","size":1},
        {"permalink":"u2","checksum":"c2","hash":"","kind":"Core","size":2},
        {"permalink":"u3","checksum":"c3","hash":"h3","kind":"Core","size":3},
        {"permalink":"","checksum":"c4","hash":"h4","kind":"Core","size":4},
        {"permalink":"u5","checksum":"","hash":"h5","kind":"Core","size":5},
        {"permalink":"u6","checksum":"c6","hash":"h6","kind":"","size":6},
        {"permalink":"u7","checksum":"c7","hash":"h7","kind":"OMX","size":7}]})")));
    ASSERT_EQ(product.components.size(), 2u);
    EXPECT_EQ(product.components[0].permalink, "u3");
    EXPECT_EQ(product.components[1].permalink, "u7");
    EXPECT_EQ(Logged(), "");
}

TEST_F(ProductDescriptionReaderTest, ABadComponentRejectsTheDescriptionAfterTheScalarFields)
{
    struct Case
    {
        const char* badComponent;
        const char* expectedMessage;
    };
    const Case cases[] = {
        {R"({"permalink":"u2","checksum":"c2","hash":"h2","kind":"Core"})", "No such node (size)"},
        {R"({"permalink":"u2","checksum":"c2","hash":"h2","kind":"Core","size":"big"})",
         "conversion of size \"big\" to an unsigned 64-bit number failed"},
        {R"({"permalink":"u2","checksum":"c2","hash":"h2","kind":"Core","size":-1})", "conversion of size \"-1\""},
        {R"({"checksum":"c2","hash":"h2","kind":"Core","size":2})", "No such node (permalink)"},
        {R"("just text")", "No such node (checksum)"},
    };
    for (const Case& c : cases)
    {
        m_log.Clear();
        ProductDescription product = Product("A", "Name");
        product.components.push_back(ComponentDescription{"old", "old", "old", "old", 1});
        const std::string json = std::string(R"({"product_sku":"A","permalink":"p2","version":"2.5",
            "resources_site_link":"r","size":"900","checksum":"ff","platform_min_version":"10.15",
            "components":[{"permalink":"u1","checksum":"c1","hash":"h1","kind":"Core","size":1},)") +
                                 c.badComponent + "]}";
        EXPECT_FALSE(ReadProductDescription(product, Json(json))) << json;
        EXPECT_NE(Logged().find(std::string("AddResourceServerInfoParse error: ") + c.expectedMessage),
                  std::string::npos)
            << Logged();
        EXPECT_EQ(product.latestVersion, "2.5");
        EXPECT_EQ(product.permalink, "p2");
        EXPECT_EQ(product.size, 900u);
        EXPECT_EQ(product.checksum, "ff");
        EXPECT_EQ(product.platformMinVersion, "10.15");
        EXPECT_EQ(product.serverSku, "A");
        EXPECT_EQ(product.majorVersion, 2);
        ASSERT_EQ(product.components.size(), 1u);
        EXPECT_EQ(product.components[0].permalink, "u1");
    }
}

TEST_F(ProductDescriptionReaderTest, SignaturesAreReadForTheReleaseAndEachComponent)
{
    struct Case
    {
        const char* releaseSignature;   // nullptr: key absent
        const char* componentSignature; // nullptr: key absent
    };
    const Case cases[] = {
        {"c2lnbmVkIHJlbGVhc2U=", "c2lnbmVkIGNvbXBvbmVudA=="},
        {nullptr, "c2lnbmVkIGNvbXBvbmVudA=="},
        {"c2lnbmVkIHJlbGVhc2U=", nullptr},
        {nullptr, nullptr},
        // Read as given: whether it is well formed is the downloader's check.
        {"not base64!", ""},
    };
    for (const Case& c : cases)
    {
        ProductDescription product = Product("A", "Name");
        product.signature = "stale";
        ptree element;
        element.put("product_sku", "A");
        element.put("permalink", "p");
        element.put("version", "1.0");
        element.put("resources_site_link", "r");
        element.put("checksum", "ff");
        if (c.releaseSignature)
            element.put("signature", c.releaseSignature);
        ptree component;
        component.put("permalink", "u1");
        component.put("checksum", "c1");
        component.put("hash", "h1");
        component.put("kind", "Core");
        component.put("size", "1");
        if (c.componentSignature)
            component.put("signature", c.componentSignature);
        ptree components;
        components.push_back({"", component});
        element.add_child("components", components);

        ASSERT_TRUE(ReadProductDescription(product, element));
        EXPECT_EQ(product.signature, c.releaseSignature ? c.releaseSignature : "");
        EXPECT_EQ(product.checksum, "ff");
        // A signature is never needed for a component to count.
        ASSERT_EQ(product.components.size(), 1u);
        EXPECT_EQ(product.components[0].signature, c.componentSignature ? c.componentSignature : "");
        EXPECT_EQ(product.components[0].checksum, "c1");
    }
    EXPECT_EQ(Logged(), "");
}

TEST_F(ProductDescriptionReaderTest, ReleaseNotesNeverWriteAFile)
{
    // A "temp" folder where the notes would go if the resources folder were the current one.
    const fs::path work = m_dir / "cwd";
    fs::create_directories(work / "temp");
    const fs::path previous = fs::current_path();
    fs::current_path(work);

    struct Case
    {
        const char* notes;
    };
    const Case cases[] = {
        {"<h1>What\xe2\x80\x99s new</h1><p>\xe2\x80\x9c"
         "Faster\xe2\x80\x9d</p>"},
        {"<p>broken \xff\xfe bytes</p>"},
        {"<p>cut \xe2\x82</p>"},
    };
    for (const Case& c : cases)
    {
        ProductDescription product = Product("A", "Name");
        product.releaseNotesUrl = "file:///old.html";
        ptree element;
        element.put("product_sku", "A");
        element.put("permalink", "p");
        element.put("version", "3.0");
        element.put("resources_site_link", "r");
        element.put("release_notes_html", c.notes);
        element.put("platform_display_version", "macOS");
        // Notes never reject a description, valid UTF-8 or not.
        EXPECT_TRUE(ReadProductDescription(product, element));
        EXPECT_EQ(product.releaseNotesUrl, "");
        EXPECT_EQ(product.latestVersion, "3.0");
        EXPECT_EQ(product.platformDisplayVersion, "macOS");
    }
    fs::current_path(previous);

    EXPECT_TRUE(fs::is_empty(work / "temp"));
    std::size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir))
        entries += entry.path().filename() != "log.conf" ? 1 : 0;
    EXPECT_EQ(entries, 2u); // cwd and cwd/temp
    EXPECT_NE(Logged().find("Release notes for A are not valid UTF-8; ignored"), std::string::npos) << Logged();
    EXPECT_NE(Logged().find("Resources Folder not yet defined"), std::string::npos) << Logged();
}
