// The signed release statement: its one text form, signing and opening a description's
// "signature" value, and which field of a statement differs from what the updater acts on.
#include "KeyFiles.h"
#include "ReleaseStatement.h"
#include "SigningKey.h"
#include "TrustedKeys.h"
#include "KeepReason.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace SigningTest;
using Velmora::Signing::DecodeSignature;
using Velmora::Signing::EncodeBase64;
using Velmora::Signing::EncodeSignature;
using Velmora::Signing::ReleaseStatement;
using Velmora::Signing::SigningKey;
using Velmora::Signing::TrustedKeys;
using Check = ReleaseStatement::Check;
using Velmora::Test::KeepReason;

namespace
{

// Sixty-four lower-case hex digits, the shape Parse demands; the refused variants below are cut or
// altered from it.
const std::string kSha256 = "9b1c0e2d7a4f6b8c0d1e2f3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e";

// States a whole product: component and expires stay empty, and the text then has no line for
// either.
ReleaseStatement Demo()
{
    ReleaseStatement statement;
    statement.sku = "velmora-demo";
    statement.version = "2.0";
    statement.file = "VelmoraDemo_2.0.zip";
    statement.size = 400886;
    statement.sha256 = kSha256;
    return statement;
}

// The signature covers these exact bytes, so order, spelling and the final line break are all part
// of the format. A change to any of them would stop existing signatures from matching.
TEST(ReleaseStatementText, NamesEveryFieldOnALineOfItsOwn)
{
    EXPECT_EQ(Demo().Text(), "velmora-release 1\n"
                             "sku=velmora-demo\n"
                             "version=2.0\n"
                             "file=VelmoraDemo_2.0.zip\n"
                             "size=400886\n"
                             "sha256=" +
                                 kSha256 + "\n");
    // The component line has a fixed place between sku and version, and the version line then
    // carries the component's hash instead of a version number.
    ReleaseStatement component = Demo();
    component.component = "core";
    component.version = "H1";
    EXPECT_EQ(component.Text(), "velmora-release 1\n"
                                "sku=velmora-demo\n"
                                "component=core\n"
                                "version=H1\n"
                                "file=VelmoraDemo_2.0.zip\n"
                                "size=400886\n"
                                "sha256=" +
                                    kSha256 + "\n");
}

TEST(ReleaseStatementText, ParsesWhatItWritesAndNothingElse)
{
    ReleaseStatement component = Demo();
    component.component = "core";
    for (const ReleaseStatement& written : {Demo(), component})
    {
        // Comparing the texts shows that a round trip gives the same bytes, and FirstDifference
        // checks the parsed fields themselves.
        ReleaseStatement read;
        std::string error;
        ASSERT_TRUE(KeepReason(ReleaseStatement::Parse(written.Text(), read), error)) << error;
        EXPECT_EQ(read.Text(), written.Text());
        EXPECT_EQ(read.FirstDifference(written), "");
    }

    const std::string good = Demo().Text();
    // Changes the first occurrence only. The searched text has to be in the statement, since
    // replace throws on the npos that find would return.
    const auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Several of these would mean the same to a lenient reader, such as 0400886 or +400886 for
    // 400886. Refusing them leaves a single text for each statement. The size 18446744073709551616
    // is 2 to the power of 64, one more than an unsigned 64-bit number holds.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"another header", replaced("velmora-release 1", "velmora-release 2")},
        {"no final line break", good.substr(0, good.size() - 1)},
        {"a field missing", replaced("file=VelmoraDemo_2.0.zip\n", "")},
        {"a field twice", replaced("version=2.0\n", "version=2.0\nversion=2.0\n")},
        {"an unknown field", replaced("size=", "channel=beta\nsize=")},
        {"fields out of order",
         replaced("version=2.0\nfile=VelmoraDemo_2.0.zip\n", "file=VelmoraDemo_2.0.zip\nversion=2.0\n")},
        {"a line that is no field", replaced("size=", "size\nsize=")},
        {"an empty value", replaced("version=2.0", "version=")},
        {"an empty component", replaced("version=", "component=\nversion=")},
        {"a control character", replaced("version=2.0", "version=2.0\t")},
        {"a carriage return", replaced("\nsize=", "\r\nsize=")},
        {"a size with a leading zero", replaced("size=400886", "size=0400886")},
        {"a size with a sign", replaced("size=400886", "size=+400886")},
        {"a size too large", replaced("size=400886", "size=18446744073709551616")},
        {"an upper-case SHA-256", replaced(kSha256, "9B" + kSha256.substr(2))},
        {"a short SHA-256", replaced(kSha256, kSha256.substr(1))},
        {"text after the end", good + "\n"},
    };
    for (const auto& [what, text] : cases)
    {
        SCOPED_TRACE(what);
        // The target starts out filled in with a marked SKU. In the SHA-256 cases the sku line
        // itself is good and comes first, so a parser that stored fields as it went would already
        // have overwritten the mark.
        ReleaseStatement read = Demo();
        read.sku = "unchanged";
        std::string error;
        EXPECT_FALSE(KeepReason(ReleaseStatement::Parse(text, read), error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(read.sku, "unchanged");
    }
}

TEST(ReleaseStatementText, FieldsThatCannotBeStatedAreNotSigned)
{
    SigningKey key;
    TemporaryDirectory dir;
    MakeKeyPair(dir, "maker", key);
    // A line break inside a value would add a line to the signed text: the version
    // "2.0\nsku=other" would put a second sku under a genuine signature. These values are
    // therefore refused before signing, not just when read.
    const std::vector<std::pair<std::string, std::function<void(ReleaseStatement&)>>> cases = {
        {"no SKU", [](ReleaseStatement& s) { s.sku.clear(); }},
        {"a line break in the version", [](ReleaseStatement& s) { s.version = "2.0\nsku=other"; }},
        {"a file name too long", [](ReleaseStatement& s) { s.file = std::string(257, 'f'); }},
        {"a line break in the component", [](ReleaseStatement& s) { s.component = "core\n"; }},
        {"no SHA-256", [](ReleaseStatement& s) { s.sha256.clear(); }},
    };
    for (const auto& [what, change] : cases)
    {
        SCOPED_TRACE(what);
        ReleaseStatement statement = Demo();
        change(statement);
        std::string value = "unchanged";
        std::string error;
        EXPECT_FALSE(KeepReason(statement.Sign(key, value), error));
        EXPECT_FALSE(error.empty());
        // A caller that overlooks the failure must not find a half-made value here.
        EXPECT_EQ(value, "unchanged");
    }
}

// Gives each test two key pairs of which only the maker's public half is trusted. What the
// stranger signs is therefore well formed in each respect but the key, which separates NotVerified
// from Malformed.
class ReleaseSignatureTest : public testing::Test
{
protected:
    // A fatal failure in here, including one inside MakeKeyPair, makes GoogleTest skip the test
    // body, so the tests can take the keys as loaded.
    void SetUp() override
    {
        MakeKeyPair(m_dir, "maker", m_maker);
        MakeKeyPair(m_dir, "stranger", m_stranger);
        ASSERT_TRUE(m_trusted.Load(m_dir / "maker.pub"));
    }

    // ASSERT macros need a function returning void, so a failure is only noted with EXPECT and the
    // caller goes on with an empty value.
    std::string Signed(const ReleaseStatement& statement, const SigningKey& key)
    {
        std::string value;
        std::string error;
        EXPECT_TRUE(KeepReason(statement.Sign(key, value), error)) << error;
        return value;
    }

    TemporaryDirectory m_dir;
    SigningKey m_maker;
    SigningKey m_stranger;
    TrustedKeys m_trusted;
};

TEST_F(ReleaseSignatureTest, ValueIsTheStatementAndItsSignatureInBase64JoinedByADot)
{
    const std::string value = Signed(Demo(), m_maker);
    // The base64 alphabet has no dot, so the first one always separates the statement from the
    // signature.
    const std::size_t dot = value.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(value.substr(0, dot), EncodeBase64(Demo().Text()));
    std::string raw;
    ASSERT_TRUE(DecodeSignature(value.substr(dot + 1), raw));
    // The Ed25519 signature over the statement's exact bytes.
    const std::string text = Demo().Text();
    // What is signed is the plain text, not its base64 form, so the check has to run on the
    // decoded statement.
    EXPECT_TRUE(m_trusted.Verify(text.data(), text.size(), raw));
    // Some base64 encoders wrap long output; this value has to stay one unbroken word.
    EXPECT_EQ(value.find_first_of("\n "), std::string::npos);
}

TEST_F(ReleaseSignatureTest, OpensOnlyWhatATrustedKeySigned)
{
    ReleaseStatement opened;
    std::string error;
    EXPECT_EQ(ReleaseStatement::Open(Signed(Demo(), m_maker), m_trusted, opened, error), Check::Verified) << error;
    EXPECT_EQ(opened.FirstDifference(Demo()), "");

    // This object is passed to each refused Open in the test, and its SKU must still be empty
    // afterwards: a statement that fails the check is not handed out, even though it could be
    // read.
    ReleaseStatement untouched;
    EXPECT_EQ(ReleaseStatement::Open(Signed(Demo(), m_stranger), m_trusted, untouched, error), Check::NotVerified);
    EXPECT_EQ(error, "it does not verify with a trusted release key");
    // With no trusted keys at all nothing verifies, not even the maker's own signature.
    EXPECT_EQ(ReleaseStatement::Open(Signed(Demo(), m_maker), TrustedKeys(), untouched, error), Check::NotVerified);
    EXPECT_TRUE(untouched.sku.empty());

    // The maker's signature with the statement changed, here the version: a new statement
    // needs a new signature, which only the maker can make.
    const std::string value = Signed(Demo(), m_maker);
    ReleaseStatement newer = Demo();
    newer.version = "9.9";
    // The part taken from the old value starts at the dot, so it brings both separator and
    // signature. The result is well formed and fails on the signature alone, hence NotVerified and
    // not Malformed.
    const std::string forged = EncodeBase64(newer.Text()) + value.substr(value.find('.'));
    EXPECT_EQ(ReleaseStatement::Open(forged, m_trusted, untouched, error), Check::NotVerified);
    EXPECT_TRUE(untouched.sku.empty());
}

TEST_F(ReleaseSignatureTest, MalformedValuesSayWhy)
{
    const std::string good = Signed(Demo(), m_maker);
    const std::string statement = good.substr(0, good.find('.'));
    const std::string signature = good.substr(good.find('.') + 1);
    std::string fileSignature;
    // The signature is genuine and made with the trusted key, but over file bytes instead of a
    // statement. The 15 is the length of the literal.
    ASSERT_TRUE(m_maker.Sign("installer bytes", 15, fileSignature));

    struct Case
    {
        const char* what;
        std::string value;
        const char* error;
    };
    // The bare signature has no dot either, yet it gets its own message because it can be told
    // from arbitrary text. Cutting four base64 characters removes three bytes, leaving 61 of 64.
    // In "two dots" the split is at the first dot, so the extra one ends up in the signature part
    // and spoils its base64.
    const std::vector<Case> cases = {
        {"a signature over the file alone", EncodeSignature(fileSignature),
         "it is a signature over the file alone, which says nothing of product or version; the release must be "
         "published again with a signed statement"},
        {"no dot", "bm90IGEgc2lnbmF0dXJl", "it is not a statement and a signature joined by a dot"},
        {"empty", "", "it is not a statement and a signature joined by a dot"},
        {"a statement that is no base64", "!!!!." + signature, "its statement is not base64 of a short text"},
        {"a statement with a line break", statement.substr(0, 20) + "\n" + statement.substr(20) + "." + signature,
         "its statement is not base64 of a short text"},
        {"a statement far too long", EncodeBase64(std::string(5000, 'x')) + "." + signature,
         "its statement is not base64 of a short text"},
        {"a short signature", statement + "." + signature.substr(4), "its signature is not base64 of 64 bytes"},
        {"two dots", good + ".", "its signature is not base64 of 64 bytes"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReleaseStatement opened;
        std::string error;
        EXPECT_EQ(ReleaseStatement::Open(c.value, m_trusted, opened, error), Check::Malformed);
        EXPECT_EQ(error, c.error);
    }

    // Signed by the maker but not a statement the updater reads: still refused.
    std::string raw;
    // Header and SKU are right but the other required lines are missing. The maker's valid
    // signature does not make up for that: the text still has to parse in full.
    const std::string notAStatement = "velmora-release 1\nsku=velmora-demo\n";
    ASSERT_TRUE(m_maker.Sign(notAStatement.data(), notAStatement.size(), raw));
    ReleaseStatement opened;
    std::string error;
    EXPECT_EQ(
        ReleaseStatement::Open(EncodeBase64(notAStatement) + "." + EncodeSignature(raw), m_trusted, opened, error),
        Check::Malformed);
    EXPECT_TRUE(opened.sku.empty());
}

TEST(ReleaseStatementDifference, NamesTheFirstFieldThatDiffers)
{
    struct Case
    {
        const char* what;
        std::function<void(ReleaseStatement&)> change;
        std::string difference;
    };
    // The statement called on is the signed one and comes first in the wording; the argument is
    // what the updater acts on and follows "not". When product and version both differ, only the
    // product is named, as fields are compared in a fixed order.
    const std::vector<Case> cases = {
        {"product", [](ReleaseStatement& s) { s.sku = "other"; }, "product \"other\", not \"velmora-demo\""},
        {"version", [](ReleaseStatement& s) { s.version = "1.0"; }, "version \"1.0\", not \"2.0\""},
        {"file", [](ReleaseStatement& s) { s.file = "VelmoraDemo_1.0.zip"; },
         "file \"VelmoraDemo_1.0.zip\", not \"VelmoraDemo_2.0.zip\""},
        {"size", [](ReleaseStatement& s) { s.size = 7; }, "7 bytes, not 400886"},
        {"bytes", [](ReleaseStatement& s) { s.sha256 = std::string(64, '0'); },
         "other bytes (SHA-256 " + std::string(64, '0') + ", not " + kSha256 + ")"},
        {"a component", [](ReleaseStatement& s) { s.component = "core"; },
         "component \"core\", not the product's installer"},
        {"product before version", [](ReleaseStatement& s) { s.sku = "other", s.version = "1.0"; },
         "product \"other\", not \"velmora-demo\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReleaseStatement signedFor = Demo();
        c.change(signedFor);
        EXPECT_EQ(signedFor.FirstDifference(Demo()), c.difference);
    }

    ReleaseStatement component = Demo();
    component.component = "core";
    ReleaseStatement otherComponent = component;
    otherComponent.component = "docs";
    // The wording depends on which side names a component, so a whole-product statement cannot
    // pass for a component's or the other way round.
    EXPECT_EQ(Demo().FirstDifference(component), "the product's installer, not component \"core\"");
    EXPECT_EQ(otherComponent.FirstDifference(component), "component \"docs\", not component \"core\"");
    otherComponent = component;
    otherComponent.version = "H2";
    // Between two statements for the same component, the version field is reported as a hash.
    EXPECT_EQ(otherComponent.FirstDifference(component), "component hash \"H2\", not \"2.0\"");
}

TEST(ReleaseStatementExpiry, OptionalLastLineInUtc)
{
    ReleaseStatement expiring = Demo();
    // The field holds text in the very form that is signed, so it goes into the statement as it
    // stands, after the SHA-256.
    expiring.expires = "2027-03-18T10:00:00Z";
    EXPECT_EQ(expiring.Text(), Demo().Text() + "expires=2027-03-18T10:00:00Z\n");
    ReleaseStatement read;
    std::string error;
    ASSERT_TRUE(KeepReason(ReleaseStatement::Parse(expiring.Text(), read), error)) << error;
    EXPECT_EQ(read.expires, "2027-03-18T10:00:00Z");
    // The form without it is still read, and never expires.
    ASSERT_TRUE(KeepReason(ReleaseStatement::Parse(Demo().Text(), read), error)) << error;
    // The target still held the expiry of the parse before, so an empty field shows that Parse
    // replaces what was there and does not merely fill in the lines it finds.
    EXPECT_EQ(read.expires, "");
    EXPECT_FALSE(read.HasExpired(std::numeric_limits<std::int32_t>::max()));

    const std::int64_t at = 1805364000; // 2027-03-18T10:00:00Z
    EXPECT_EQ(ReleaseStatement::UtcTime(at), "2027-03-18T10:00:00Z");
    // The stated second already counts as expired: at 1805363999 the statement holds, at
    // 1805364000 it no longer does.
    EXPECT_FALSE(expiring.HasExpired(at - 1));
    EXPECT_TRUE(expiring.HasExpired(at));
    EXPECT_TRUE(expiring.HasExpired(at + 86400));

    const std::string good = expiring.Text();
    // Some of these would slip through a tolerant date conversion, which turns February 30 into
    // March 2 and hour 24 into midnight of the next day. One exact form is accepted, so a moment
    // has one spelling.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"empty", "expires=\n"},
        {"no zone", "expires=2027-03-18T10:00:00\n"},
        {"another zone", "expires=2027-03-18T10:00:00+01:00\n"},
        {"a date that does not exist", "expires=2027-02-30T10:00:00Z\n"},
        {"an hour too many", "expires=2027-03-18T24:00:00Z\n"},
        {"a lower-case zone", "expires=2027-03-18T10:00:00z\n"},
        {"fractions", "expires=2027-03-18T10:00:00.5Z\n"},
    };
    for (const auto& [what, line] : refused)
    {
        SCOPED_TRACE(what);
        // The line is appended where an expiry belongs, so a refusal is due to its content and not
        // to its place.
        EXPECT_FALSE(KeepReason(ReleaseStatement::Parse(Demo().Text() + line, read), error));
    }
    // Before the SHA-256 is not its place.
    std::string moved = Demo().Text();
    moved.insert(moved.find("sha256="), "expires=2027-03-18T10:00:00Z\n");
    EXPECT_FALSE(KeepReason(ReleaseStatement::Parse(moved, read), error));
}

TEST(ReleaseStatementFileName, LastSegmentOfThePathDecoded)
{
    // Query and fragment have to go before the last slash is looked for: "?token=x/y&e=1" would
    // otherwise give "y&e=1". A bare host is not taken for a file name, a path ending in a slash
    // has none, and an invalid escape such as "%zz" gives an empty name instead of a partly
    // decoded one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://cdn.example/a/App_2.0.zip", "App_2.0.zip"},
        {"https://cdn.example/a/App_2.0.zip?token=x/y&e=1", "App_2.0.zip"},
        {"https://cdn.example/a/App_2.0.zip#part", "App_2.0.zip"},
        {"https://cdn.example/a/My%20App_2.0.zip?sig=%2F", "My App_2.0.zip"},
        {"{{SERVER}}/files/VelmoraDemo_2.0.zip", "VelmoraDemo_2.0.zip"},
        {"http://127.0.0.1:8080/App.dmg", "App.dmg"},
        {"https://cdn.example", ""},
        {"https://cdn.example/", ""},
        {"https://cdn.example/files/?name=App.zip", ""},
        {"https://cdn.example/files/App%zz.zip", ""},
    };
    for (const auto& [url, name] : cases)
    {
        SCOPED_TRACE(url);
        EXPECT_EQ(ReleaseStatement::FileNameOf(url), name);
    }
}

} // namespace
