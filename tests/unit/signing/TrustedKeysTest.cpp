#include "KeyFiles.h"
#include "SigningKey.h"
#include "TrustedKeys.h"
#include "KeepReason.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace SigningTest;
using Velmora::Signing::DecodeSignature;
using Velmora::Signing::EncodeSignature;
using Velmora::Signing::SigningKey;
using Velmora::Signing::TrustedKeys;
using Velmora::Test::KeepReason;

namespace
{

class KeysTest : public testing::Test
{
protected:
    void SetUp() override
    {
        MakeKeyPair(m_dir, "a", m_a);
        MakeKeyPair(m_dir, "b", m_b);
    }

    std::string Sign(const SigningKey& key, const std::string& message)
    {
        std::string signature;
        EXPECT_TRUE(key.Sign(message.data(), message.size(), signature));
        return signature;
    }

    TemporaryDirectory m_dir;
    SigningKey m_a;
    SigningKey m_b;
};

TEST_F(KeysTest, GeneratedPairSignsAndVerifies)
{
    struct stat info
    {
    };
    ASSERT_EQ(0, ::stat((m_dir / "a.key").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777u);

    TrustedKeys keys;
    ASSERT_TRUE(keys.Load(m_dir / "a.pub"));
    EXPECT_EQ(1u, keys.Size());

    const std::string message = "release 2.0";
    const std::string signature = Sign(m_a, message);
    EXPECT_EQ(64u, signature.size());
    EXPECT_TRUE(keys.Verify(message.data(), message.size(), signature));
    EXPECT_TRUE(keys.Verify("", 0, Sign(m_a, "")));

    EXPECT_FALSE(keys.Verify("release 2.1", 11, signature));
    std::string flipped = signature;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(keys.Verify(message.data(), message.size(), flipped));
    EXPECT_FALSE(keys.Verify(message.data(), message.size(), signature.substr(0, 63)));
    EXPECT_FALSE(keys.Verify(message.data(), message.size(), signature + "x"));
    EXPECT_FALSE(keys.Verify(message.data(), message.size(), Sign(m_b, message)));
    EXPECT_FALSE(TrustedKeys().Verify(message.data(), message.size(), signature));
}

TEST_F(KeysTest, GenerateNeverOverwritesAPrivateKey)
{
    const std::string before = ReadFile(m_dir / "a.key");
    std::string error;
    EXPECT_FALSE(KeepReason(SigningKey::Generate(m_dir / "a.key", m_dir / "other.pub"), error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(before, ReadFile(m_dir / "a.key"));
    EXPECT_FALSE(KeepReason(SigningKey::Generate(m_dir / "same.pem", m_dir / "same.pem"), error));
    // A public key that cannot be written leaves no private half behind.
    EXPECT_FALSE(KeepReason(SigningKey::Generate(m_dir / "c.key", m_dir / "missing/c.pub"), error));
    struct stat info
    {
    };
    EXPECT_NE(0, ::stat((m_dir / "c.key").c_str(), &info));
}

TEST_F(KeysTest, AnyKeyOfSeveralCounts)
{
    // A maker rolling over its key ships the old and the new one.
    const std::string pem = ReadFile(m_dir / "a.pub") + ReadFile(m_dir / "b.pub");
    ASSERT_TRUE(WriteFile(m_dir / "both.pem", pem));
    TrustedKeys keys;
    ASSERT_TRUE(keys.Load(m_dir / "both.pem"));
    EXPECT_EQ(2u, keys.Size());
    EXPECT_TRUE(keys.Verify("m", 1, Sign(m_a, "m")));
    EXPECT_TRUE(keys.Verify("m", 1, Sign(m_b, "m")));

    SigningKey c;
    MakeKeyPair(m_dir, "c", c);
    EXPECT_FALSE(keys.Verify("m", 1, Sign(c, "m")));
}

TEST_F(KeysTest, OnlyEd25519PublicKeysAreKept)
{
    const std::string a = ReadFile(m_dir / "a.pub");
    const std::string ec = OtherAlgorithmPem("EC", KeyHalf::Public);
    const std::string ed448 = OtherAlgorithmPem("ED448", KeyHalf::Public);
    ASSERT_FALSE(ec.empty());
    ASSERT_FALSE(ed448.empty());
    struct Case
    {
        const char* what;
        std::string pem;
        std::size_t keys; // 0: Load fails
    };
    const std::vector<Case> cases = {
        {"EC key before the Ed25519 one", ec + a, 1},
        {"Ed448 key after it", a + ed448, 1},
        {"private key blocks are skipped", ReadFile(m_dir / "b.key") + a, 1},
        {"only an EC key", ec, 0},
        {"only an Ed448 key", ed448, 0},
        {"only a private key", ReadFile(m_dir / "a.key"), 0},
        {"empty", "", 0},
        {"no PEM at all", "hello\n", 0},
        {"a broken block after a good one", a + "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n", 0},
        {"a truncated block", a.substr(0, a.size() - 10), 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TrustedKeys fromText;
        EXPECT_EQ(c.keys != 0, fromText.LoadText(c.pem));
        EXPECT_EQ(c.keys, fromText.Size());

        ASSERT_TRUE(WriteFile(m_dir / "keys.pem", c.pem));
        TrustedKeys fromFile;
        ASSERT_TRUE(fromFile.LoadText(a));
        EXPECT_EQ(c.keys != 0, fromFile.Load(m_dir / "keys.pem"));
        EXPECT_EQ(c.keys, fromFile.Size());
        if (c.keys != 0)
        {
            EXPECT_TRUE(fromFile.Verify("m", 1, Sign(m_a, "m")));
        }
    }
    TrustedKeys missing;
    EXPECT_FALSE(missing.Load(m_dir / "missing.pem"));
    EXPECT_TRUE(missing.Empty());
}

TEST_F(KeysTest, OnlyUnencryptedEd25519PrivateKeysSign)
{
    const std::string ec = OtherAlgorithmPem("EC", KeyHalf::Private);
    ASSERT_FALSE(ec.empty());
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"EC private key", ec},
        {"public key", ReadFile(m_dir / "a.pub")},
        {"garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
        {"empty", ""},
    };
    for (const auto& [what, pem] : cases)
    {
        SCOPED_TRACE(what);
        ASSERT_TRUE(WriteFile(m_dir / "signing.pem", pem));
        SigningKey key;
        std::string error;
        EXPECT_FALSE(KeepReason(key.Load(m_dir / "signing.pem"), error));
        EXPECT_FALSE(error.empty());
        std::string signature;
        EXPECT_FALSE(key.Sign("m", 1, signature));
    }
    SigningKey key;
    std::string error;
    EXPECT_FALSE(KeepReason(key.Load(m_dir / "missing.pem"), error));
}

TEST(SignatureText, RoundTripsAsOneLineOfBase64)
{
    std::string raw(64, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char>(i * 37 + 250);
    const std::string text = EncodeSignature(raw);
    EXPECT_EQ(88u, text.size());
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n "));
    std::string decoded;
    ASSERT_TRUE(DecodeSignature(text, decoded));
    EXPECT_EQ(raw, decoded);
}

TEST(SignatureText, RefusesAnythingButBase64OfSixtyFourBytes)
{
    const std::string good = EncodeSignature(std::string(64, '\x5a'));
    // The last character before "==" carries 4 unused bits: "a" and "b" decode alike.
    ASSERT_EQ("Wg==", good.substr(good.size() - 4));
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not base64", std::string(86, '!') + "=="},
        {"63 bytes", EncodeSignature(std::string(63, 'x'))},
        {"65 bytes", EncodeSignature(std::string(65, 'x'))},
        {"line break inside", good.substr(0, 40) + "\n" + good.substr(40)},
        {"trailing new line", good + "\n"},
        {"leading space", " " + good},
        {"padding missing", good.substr(0, good.size() - 2)},
        {"unused bits set", good.substr(0, good.size() - 3) + "h=="},
        {"url alphabet", std::string(86, '-') + "=="},
        // The decoder would throw on it; it is refused before.
        {"a byte outside base64", good.substr(0, 40) + "\xf2" + good.substr(41)},
        {"three padding characters", good.substr(0, good.size() - 3) + "==="},
    };
    for (const auto& [what, text] : cases)
    {
        SCOPED_TRACE(what);
        std::string raw = "unchanged";
        EXPECT_FALSE(DecodeSignature(text, raw));
        EXPECT_EQ("unchanged", raw);
    }
}

TEST(BuildKeys, TheBundleCarriesTheBuildsReleaseKeys)
{
    TrustedKeys file;
    ASSERT_TRUE(file.Load(VELMORA_RELEASE_KEYS_FILE));
    const TrustedKeys bundle = TrustedKeys::FromBundle();
    EXPECT_EQ(file.Size(), bundle.Size());

    const std::string developmentKey = VELMORA_DEV_SIGNING_KEY;
    if (developmentKey.empty())
        GTEST_SKIP() << "built with the maker's keys: there is no development signing key";
    SigningKey key;
    std::string error;
    ASSERT_TRUE(KeepReason(key.Load(developmentKey), error)) << error;
    std::string signature;
    ASSERT_TRUE(key.Sign("demo", 4, signature));
    EXPECT_TRUE(bundle.Verify("demo", 4, signature));
}

} // namespace
