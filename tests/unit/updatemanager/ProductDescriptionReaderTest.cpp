/*
 * Exercises ReadProductDescription(), which merges a server's release description, given as a
 * property tree, into a record that already holds local facts. The return value, the changed
 * record and the log together tell three outcomes apart: description taken, silently passed over
 * because it is for another product, or rejected with a parse error. Trees mostly come from
 * ReleaseDescriptionBuilder, while raw JSON goes through Json() where the exact form of a value
 * matters. Many records start with stale values, so a field the reader forgets to write shows up.
 * The fixture gives each test its own temporary directory and log capture.
 */
#include "engine/ProductDescriptionReader.h"

#include "LogCapture.h"
#include "ReleaseDescriptionBuilder.h"
#include "TemporaryDirectory.h"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using Velmora::Test::ReleaseDescriptionBuilder;
using Velmora::UpdateManager::ComponentDescription;
using Velmora::UpdateManager::ProductDescription;
using Velmora::UpdateManager::ReadProductDescription;
using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;
namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace
{

// A property tree stores every value as text, so 5000 and "5000" look the same to the reader
// afterwards. Malformed JSON makes read_json throw, which fails the calling test instead of
// handing it an empty tree.
ptree Json(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// Builds the local half of a record, as it stands before any server data arrives. The name is
// empty by default, which lets the reader take the server's name; tests that are not about names
// pass one.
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

    // The order of these members matters: m_dir is initialised from m_tempDir, and members are
    // constructed in the order of declaration.
    Velmora::Test::TemporaryDirectory m_tempDir;
    fs::path m_dir{m_tempDir.Path()};
    Velmora::Test::LogCapture m_log{"description debug\n"};
};

// Leaves the size out on purpose, so a caller has to add ComponentSize itself. A component without
// that key makes the reader reject the description.
ReleaseDescriptionBuilder Component(const std::string& permalink, const std::string& checksum, const std::string& hash,
                                    const std::string& kind)
{
    return ReleaseDescriptionBuilder::Empty()
        .Set(Schema::ComponentPermalink, permalink)
        .Set(Schema::ComponentChecksum, checksum)
        .Set(Schema::ComponentHash, hash)
        .Set(Schema::ComponentKind, kind);
}

// Every field set, the product id as a number, one component size as text and one as a number.
ReleaseDescriptionBuilder FullDescription()
{
    return ReleaseDescriptionBuilder("PX-100")
        .Set(Schema::ProductId, 4711)
        .Set(Schema::Name, "Product X")
        .Set(Schema::Permalink, "https://example.invalid/files/ProductX_10.2.dmg")
        .Set(Schema::Version, "10.2.1")
        .Set(Schema::ProductPage, "https://example.invalid/px")
        .Set(Schema::FaqPage, "https://example.invalid/px/faq")
        .Set(Schema::BuyPage, "https://example.invalid/px/buy")
        .Set(Schema::ProductResources, "https://example.invalid/px/res")
        .Set(Schema::ResourcesSiteLink, "https://example.invalid/unused")
        .Set(Schema::PlatformMinVersion, "10.13")
        .Set(Schema::PlatformMaxVersion, "14.0")
        .Set(Schema::PlatformDisplayVersion, "macOS 10.13 or later")
        .Set(Schema::Size, 123456)
        .Set(Schema::Checksum, "0123456789abcdef0123456789abcdef")
        .AddComponent(Component("https://example.invalid/c1.zip", "aa", "h1", "Core").Set(Schema::ComponentSize, "10"))
        .AddComponent(Component("https://example.invalid/c2.zip", "bb", "h2", "Extras").Set(Schema::ComponentSize, 20));
}

// The description's JSON with one more top-level key whose value is given as raw JSON text.
std::string WithRawValue(const ReleaseDescriptionBuilder& description, const Schema::Field& field,
                         const std::string& rawJson)
{
    std::string json = description.Json();
    // Drops the closing brace so that another key can follow, which relies on the text ending in
    // exactly that brace and on the object having a key already. For example, {"a":"1"} with size
    // and 5000 becomes {"a":"1","size":5000}. The field should not be set in the builder as well,
    // since it is appended and not replaced.
    json.pop_back();
    return json + ",\"" + field.key + "\":" + rawJson + "}";
}

} // namespace

TEST_F(ProductDescriptionReaderTest, CopiesEveryFieldOfAMatchingDescription)
{
    ProductDescription product = Product("PX-100");
    // Leftovers of an earlier read: the notes URL has to be emptied, and the old component has to
    // be replaced rather than kept in front of the two new ones.
    product.releaseNotesUrl = "file:///stale.html";
    product.components.push_back(ComponentDescription{"old", "old", "old", "old", 1});

    ASSERT_TRUE(ReadProductDescription(product, FullDescription().Tree()));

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
    // The 64-bit flag depends on the record's own properties, and this record has none.
    EXPECT_FALSE(product.only64Bit);
    EXPECT_EQ(product.size, 123456u);
    EXPECT_EQ(product.checksum, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(product.serverSku, "PX-100");
    // Derived from the version text: "10.2.1" gives 10.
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
    ASSERT_TRUE(ReadProductDescription(product, FullDescription().Tree()));
    EXPECT_EQ(product.name, "My Product");
    // The server's own name is kept beside it, for the user.
    EXPECT_EQ(product.serverName, "Product X");

    // A missing name matters only when the record has none of its own. The same tree is therefore
    // accepted for "Known" and rejected for the unnamed record, where the reader has to look the
    // key up.
    const ptree nameless = ReleaseDescriptionBuilder("A").Without(Schema::Name).Tree();
    ProductDescription named = Product("A", "Known");
    EXPECT_TRUE(ReadProductDescription(named, nameless));
    EXPECT_EQ(named.name, "Known");
    EXPECT_EQ(named.serverName, "");

    ProductDescription unnamed = Product("A");
    EXPECT_FALSE(ReadProductDescription(unnamed, nameless));
    EXPECT_NE(Logged().find("AddResourceServerInfoParse error: No such node (name)"), std::string::npos) << Logged();
}

TEST_F(ProductDescriptionReaderTest, MatchesByProductIdGivenAsANumber)
{
    // The record's sku equals the product id and not the product_sku of the description. The id
    // was written as a number but is compared as text, so "4711" matches, and serverSku still
    // receives "PX-100".
    ProductDescription product = Product("4711");
    ASSERT_TRUE(ReadProductDescription(product, FullDescription().Tree()));
    EXPECT_EQ(product.serverSku, "PX-100");
    EXPECT_EQ(product.latestVersion, "10.2.1");
}

TEST_F(ProductDescriptionReaderTest, DescriptionOfAnotherProductLeavesTheRecordAloneSilently)
{
    // A mismatch returns false just as a parse error does; the empty log is what tells them apart.
    // The values set here must survive untouched.
    ProductDescription product = Product("OTHER", "Name");
    product.latestVersion = "1.0";
    product.platformDisplayVersion = "kept";
    product.components.push_back(ComponentDescription{"u", "c", "h", "k", 5});

    EXPECT_FALSE(ReadProductDescription(product, FullDescription().Tree()));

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
        ReleaseDescriptionBuilder description;
        const char* missingKey;
    };
    const ReleaseDescriptionBuilder base("A");
    // The first row supplies a product id so that the description still matches without its sku,
    // and the missing sku is then reported. In the last two rows an empty product page is treated
    // like an absent one: the reader falls back to resources_site_link, so the error names that
    // key.
    const Case cases[] = {
        {ReleaseDescriptionBuilder(base).Without(Schema::ProductSku).Set(Schema::ProductId, "A"), "product_sku"},
        {ReleaseDescriptionBuilder(base).Without(Schema::Permalink), "permalink"},
        {ReleaseDescriptionBuilder(base).Without(Schema::Version), "version"},
        {ReleaseDescriptionBuilder(base).Without(Schema::ProductPage), "resources_site_link"},
        {ReleaseDescriptionBuilder(base).Set(Schema::ProductPage, ""), "resources_site_link"},
    };
    for (const Case& c : cases)
    {
        // The log grows over the rows, so without this a message from an earlier row could satisfy
        // the search below.
        m_log.Clear();
        ProductDescription product = Product("A", "Name");
        product.permalink = "old";
        EXPECT_FALSE(ReadProductDescription(product, c.description.Tree())) << c.description.Json();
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
    ASSERT_TRUE(ReadProductDescription(product, ReleaseDescriptionBuilder("A")
                                                    .Set(Schema::ProductPage, "")
                                                    .Set(Schema::BuyPage, "b")
                                                    .Set(Schema::ResourcesSiteLink, "https://r")
                                                    .Tree()));
    // An empty product page is enough to trigger the fallback, the key need not be absent. The
    // missing FAQ page, in contrast, is optional and yields an empty link.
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
    // Either property can switch the flag on: 64bit_only by being true, or first_64bit_only when
    // the release has reached that version. Version 2.0 against a first version of 2.0 counts,
    // against 2.0.1 it does not, and the second property wins even if the first says "false". The
    // display text then gains " 64 bit" unless it already contains "64" anywhere, which is why
    // "1964" stays as it is.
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
        // Starts from the opposite of the expected value, so the reader has to write the flag even
        // when the result is false.
        product.only64Bit = !c.expectedOnly64;
        // These properties belong to the local record and are not part of the server's
        // description. A null entry leaves the property absent, which differs from setting it to
        // false.
        if (c.only64)
            product.properties.put("64bit_only", c.only64);
        if (c.first64)
            product.properties.put("first_64bit_only", c.first64);
        const ptree element = ReleaseDescriptionBuilder("A")
                                  .Set(Schema::Version, c.version)
                                  .Set(Schema::PlatformDisplayVersion, c.display)
                                  .Tree();
        ASSERT_TRUE(ReadProductDescription(product, element));
        EXPECT_EQ(product.only64Bit, c.expectedOnly64)
            << (c.only64 ? c.only64 : "-") << " / " << (c.first64 ? c.first64 : "-") << " / " << c.version;
        EXPECT_EQ(product.platformDisplayVersion, c.expectedDisplay);
    }
}

TEST_F(ProductDescriptionReaderTest, SizeIsAnUnsignedDecimalOrZero)
{
    // Raw JSON values: the forms a server might send are the point here.
    struct Case
    {
        const char* sizeJson; // nullptr: key absent
        std::uint64_t expected;
    };
    // The largest accepted value is 18446744073709551615, or 2^64 - 1; one more gives 0 instead of
    // wrapping round. A negative, fractional or partly numeric size also becomes 0. None of these
    // reject the description, unlike a bad size in a component.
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
        const ReleaseDescriptionBuilder description("A");
        const std::string json = c.sizeJson ? WithRawValue(description, Schema::Size, c.sizeJson) : description.Json();
        ProductDescription product = Product("A", "Name");
        // A nonzero start shows that a missing or unreadable size resets the field rather than
        // leaving the old value.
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
    // Leading space and a sign are accepted, and reading stops at the first character that is not
    // a digit, so " +4.0" gives 4 and "12abc.1" gives 12. Text without a leading number gives 0,
    // and so does a number too large for an int, such as 99999999999.
    const Case cases[] = {
        {"10.2", 10}, {"7", 7}, {"3.1.4.1", 3}, {" +4.0", 4}, {"-2.0", -2},         {"12abc.1", 12},
        {"abc", 0},   {"", 0},  {".5", 0},      {"v2.0", 0},  {"99999999999.1", 0},
    };
    for (const Case& c : cases)
    {
        ProductDescription product = Product("A", "Name");
        product.majorVersion = 99;
        ASSERT_TRUE(
            ReadProductDescription(product, ReleaseDescriptionBuilder("A").Set(Schema::Version, c.version).Tree()))
            << c.version;
        EXPECT_EQ(product.majorVersion, c.expected) << c.version;
        // The version text is stored unchanged even when no number could be read from it.
        EXPECT_EQ(product.latestVersion, c.version);
    }
}

TEST_F(ProductDescriptionReaderTest, ComponentsOfTheUpdaterItselfOrIncompleteAreDropped)
{
    ProductDescription product = Product("A", "Name");
    // Two things drop a component without a log line: the kind "omx", or an empty permalink,
    // checksum, hash or kind. The kind is compared with case, so u7 with "OMX" stays. That leaves
    // u3 and u7, in their original order.
    ReleaseDescriptionBuilder description("A");
    description.AddComponent(Component("u1", "c1", "h1", "omx").Set(Schema::ComponentSize, 1))
        .AddComponent(Component("u2", "c2", "", "Core").Set(Schema::ComponentSize, 2))
        .AddComponent(Component("u3", "c3", "h3", "Core").Set(Schema::ComponentSize, 3))
        .AddComponent(Component("", "c4", "h4", "Core").Set(Schema::ComponentSize, 4))
        .AddComponent(Component("u5", "", "h5", "Core").Set(Schema::ComponentSize, 5))
        .AddComponent(Component("u6", "c6", "h6", "").Set(Schema::ComponentSize, 6))
        .AddComponent(Component("u7", "c7", "h7", "OMX").Set(Schema::ComponentSize, 7));
    ASSERT_TRUE(ReadProductDescription(product, description.Tree()));
    ASSERT_EQ(product.components.size(), 2u);
    EXPECT_EQ(product.components[0].permalink, "u3");
    EXPECT_EQ(product.components[1].permalink, "u7");
    EXPECT_EQ(Logged(), "");
}

TEST_F(ProductDescriptionReaderTest, ABadComponentRejectsTheDescriptionAfterTheScalarFields)
{
    // Raw JSON entries: malformed ones the builder would not write.
    struct Case
    {
        const char* badComponent;
        const char* expectedMessage;
    };
    // An absent key or a size that is no unsigned number is an error, whereas an empty text merely
    // drops the component. The value -1 is refused and not wrapped to a huge number. The plain
    // text entry has no child nodes at all, so its message names the first key looked up, which is
    // checksum.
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
        const ReleaseDescriptionBuilder description = ReleaseDescriptionBuilder("A")
                                                          .Set(Schema::Permalink, "p2")
                                                          .Set(Schema::Version, "2.5")
                                                          .Set(Schema::Size, "900")
                                                          .Set(Schema::Checksum, "ff")
                                                          .Set(Schema::PlatformMinVersion, "10.15");
        // Placed before the bad entry, to show how far the reader gets before it stops.
        const std::string good = Component("u1", "c1", "h1", "Core").Set(Schema::ComponentSize, 1).Json();
        const std::string json = WithRawValue(description, Schema::Components, "[" + good + "," + c.badComponent + "]");
        EXPECT_FALSE(ReadProductDescription(product, Json(json))) << json;
        EXPECT_NE(Logged().find(std::string("AddResourceServerInfoParse error: ") + c.expectedMessage),
                  std::string::npos)
            << Logged();
        // False does not mean that the record is unchanged: the scalar fields are stored before
        // the components are read, so they already hold the new release's values.
        EXPECT_EQ(product.latestVersion, "2.5");
        EXPECT_EQ(product.permalink, "p2");
        EXPECT_EQ(product.size, 900u);
        EXPECT_EQ(product.checksum, "ff");
        EXPECT_EQ(product.platformMinVersion, "10.15");
        EXPECT_EQ(product.serverSku, "A");
        EXPECT_EQ(product.majorVersion, 2);
        // The old component is gone and the good one read before the failure remains, so the list
        // can be shorter than the server's.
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
        // Must be overwritten even when the release has no signature, or one belonging to an
        // earlier release would stay beside the new checksum.
        product.signature = "stale";
        ReleaseDescriptionBuilder component = Component("u1", "c1", "h1", "Core").Set(Schema::ComponentSize, "1");
        if (c.componentSignature)
            component.Set(Schema::ComponentSignature, c.componentSignature);
        ReleaseDescriptionBuilder description("A");
        description.Set(Schema::Checksum, "ff").AddComponent(component);
        if (c.releaseSignature)
            description.Set(Schema::Signature, c.releaseSignature);

        ASSERT_TRUE(ReadProductDescription(product, description.Tree()));
        // An absent key and an empty signature both end as an empty string, so the record cannot
        // tell them apart.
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
    // The current directory belongs to the whole process, so it has to be put back for the tests
    // that follow. The loop uses EXPECT and not ASSERT, because a failing ASSERT would return
    // before that happens.
    const fs::path previous = fs::current_path();
    fs::current_path(work);

    struct Case
    {
        const char* notes;
    };
    // The first row is valid UTF-8 with curly quotes. Its literal is split before "Faster" because
    // F and a are hexadecimal digits and would otherwise be taken into the \x9c escape. The second
    // row holds 0xFF and 0xFE, which never occur in UTF-8, and the third has a three-byte sequence
    // cut off after two bytes.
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
        ptree element = ReleaseDescriptionBuilder("A")
                            .Set(Schema::Version, "3.0")
                            .Set(Schema::PlatformDisplayVersion, "macOS")
                            .Tree();
        // Put into the tree as they are: the bytes that are not UTF-8 are the point.
        element.put(Schema::ReleaseNotesHtml.key, c.notes);
        // Notes never reject a description, valid UTF-8 or not.
        EXPECT_TRUE(ReadProductDescription(product, element));
        EXPECT_EQ(product.releaseNotesUrl, "");
        EXPECT_EQ(product.latestVersion, "3.0");
        EXPECT_EQ(product.platformDisplayVersion, "macOS");
    }
    // Restored before the checks, and before the fixture removes the temporary directory that
    // contains this folder.
    fs::current_path(previous);

    EXPECT_TRUE(fs::is_empty(work / "temp"));
    std::size_t entries = 0;
    // Counts everything below the temporary directory except log.conf, so a file written anywhere
    // in it raises the number above the two folders made here.
    for (const auto& entry : fs::recursive_directory_iterator(m_dir))
        entries += entry.path().filename() != "log.conf" ? 1 : 0;
    EXPECT_EQ(entries, 2u); // cwd and cwd/temp
    // Invalid notes are reported under the product's sku, and the missing resources folder has a
    // message of its own. The log is not cleared between rows, so both must be present at the end.
    EXPECT_NE(Logged().find("Release notes for A are not valid UTF-8; ignored"), std::string::npos) << Logged();
    EXPECT_NE(Logged().find("Resources Folder not yet defined"), std::string::npos) << Logged();
}

namespace
{

// The index consists of an address, a size and a digest, and it is taken as a whole or not at all.
// One unusable part also discards the two good ones, while the release itself is still accepted.
TEST_F(ProductDescriptionReaderTest, AChunkIndexIsTakenOnlyWhenAllOfItIsThere)
{
    // A SHA-256 digest has 32 bytes and so 64 hexadecimal digits, which makes 63 digits or a 'g'
    // in the text invalid.
    const std::string sha(64, 'a');
    const std::string upperSha(64, 'A');
    struct Case
    {
        const char* name;
        const char* href; // nullptr: key absent
        const char* size;
        std::string sha256;
        bool taken;
    };
    const Case cases[] = {
        {"complete", "http://h/f.zip.chunks", "440", sha, true},
        {"upper-case digest", "http://h/f.zip.chunks", "440", upperSha, true},
        {"no href", nullptr, "440", sha, false},
        {"empty href", "", "440", sha, false},
        {"no size", "http://h/f.zip.chunks", nullptr, sha, false},
        {"size zero", "http://h/f.zip.chunks", "0", sha, false},
        {"size not a number", "http://h/f.zip.chunks", "x", sha, false},
        {"no digest", "http://h/f.zip.chunks", "440", "", false},
        {"short digest", "http://h/f.zip.chunks", "440", std::string(63, 'a'), false},
        {"digest not hexadecimal", "http://h/f.zip.chunks", "440", std::string(64, 'g'), false},
    };
    for (const Case& c : cases)
    {
        ReleaseDescriptionBuilder description("A");
        if (c.href)
            description.Set(Schema::ChunksHref, c.href);
        if (c.size)
            description.Set(Schema::ChunksSize, c.size);
        // An empty digest in a row stands for an absent key, as a null pointer does for the other
        // two parts.
        if (!c.sha256.empty())
            description.Set(Schema::ChunksSha256, c.sha256);
        ProductDescription product = Product("A", "Name");
        // Shows that a rejected index clears the old address, so a stale index cannot be paired
        // with the new release.
        product.chunksUrl = "stale";
        // An unusable index never costs the release.
        ASSERT_TRUE(ReadProductDescription(product, description.Tree())) << c.name;
        EXPECT_EQ(product.chunksUrl, c.taken ? c.href : "") << c.name;
        EXPECT_EQ(product.chunksSize, c.taken ? 440u : 0u) << c.name;
        // Compared with the lower-case text in the upper-case row too, so the reader has to
        // convert the digest to lower case before storing it.
        EXPECT_EQ(product.chunksSha256, c.taken ? sha : "") << c.name;
    }
}

} // namespace
