#include "KeyFiles.h"
#include "SignedPackage.h"
#include "SigningKey.h"
#include "TrustedKeys.h"
#include "KeepReason.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace SigningTest;
using Velmora::Signing::EncodeSignature;
using Velmora::Signing::PackageSeal;
using Velmora::Signing::SignedPackage;
using Velmora::Signing::SigningKey;
using Velmora::Signing::TrustedKeys;
using Velmora::Test::KeepReason;

namespace
{

// The seal's layout, written out here independently of the code under test.
std::string Footer(std::size_t blockSize)
{
    char text[40];
    std::snprintf(text, sizeof text, "velmora-seal-length: %010zu\n", blockSize);
    return text;
}

std::string Block(const std::string& product, const std::string& version, const std::string& signatureText)
{
    return "velmora-package-seal 1\nproduct: " + product + "\nversion: " + version + "\nsignature: " + signatureText +
           "\n";
}

// An open file descriptor, closed at the end of the scope.
class OpenFile
{
public:
    explicit OpenFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

class SignedPackageTest : public testing::Test
{
protected:
    void SetUp() override
    {
        MakeKeyPair(m_dir, "maker", m_maker);
        MakeKeyPair(m_dir, "stranger", m_stranger);
        ASSERT_TRUE(m_trusted.Load(m_dir / "maker.pub"));
        m_content = Velmora::Test::PatternBytes(70000, 7);
    }

    // A package of m_content sealed by key; returns its path.
    std::string SealedPackage(const std::string& name, const SigningKey& key, const std::string& product = "demo",
                              const std::string& version = "2.0")
    {
        const std::string path = m_dir / name;
        EXPECT_TRUE(WriteFile(path, m_content));
        std::string error;
        EXPECT_TRUE(KeepReason(SignedPackage::Seal(path, product, version, key), error)) << error;
        return path;
    }

    bool Verify(const std::string& path, PackageSeal& seal, std::string& error)
    {
        OpenFile file(path);
        EXPECT_GE(file.Fd(), 0);
        return KeepReason(SignedPackage::Verify(file.Fd(), m_trusted, seal), error);
    }

    bool ReadSeal(const std::string& path, PackageSeal& seal, std::string& error)
    {
        OpenFile file(path);
        EXPECT_GE(file.Fd(), 0);
        return KeepReason(SignedPackage::ReadSeal(file.Fd(), seal), error);
    }

    // The signature text of a package's seal.
    std::string SignatureText(const std::string& path)
    {
        PackageSeal seal;
        std::string error;
        EXPECT_TRUE(ReadSeal(path, seal, error)) << error;
        return EncodeSignature(seal.signature);
    }

    TemporaryDirectory m_dir;
    SigningKey m_maker;
    SigningKey m_stranger;
    TrustedKeys m_trusted;
    std::string m_content;
};

TEST_F(SignedPackageTest, StatementNamesEverythingThatIsSigned)
{
    EXPECT_EQ("velmora-package 1\nproduct=demo\nversion=2.0-beta+3\ncontent-size=18446744073709551615\n"
              "content-sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n",
              SignedPackage::Statement("demo", "2.0-beta+3", 18446744073709551615u,
                                       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST_F(SignedPackageTest, SealKeepsTheContentAndVerifies)
{
    const std::string path = SealedPackage("Demo.pkg", m_maker, "Velmora.Demo_x-1", "2.0~rc1");
    const std::string sealed = ReadFile(path);
    ASSERT_GT(sealed.size(), m_content.size());
    EXPECT_EQ(m_content, sealed.substr(0, m_content.size()));

    // The written layout: content, block, 32-byte footer giving the block's length.
    const std::string block = Block("Velmora.Demo_x-1", "2.0~rc1", SignatureText(path));
    EXPECT_EQ(m_content + block + Footer(block.size()), sealed);
    EXPECT_EQ(32u, Footer(block.size()).size());

    PackageSeal seal;
    std::string error;
    ASSERT_TRUE(Verify(path, seal, error)) << error;
    EXPECT_EQ("Velmora.Demo_x-1", seal.product);
    EXPECT_EQ("2.0~rc1", seal.version);
    EXPECT_EQ(m_content.size(), seal.contentSize);
    EXPECT_EQ(64u, seal.signature.size());

    // The signature is the maker's over the statement of exactly that content.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(1, EVP_Digest(m_content.data(), m_content.size(), digest, &length, EVP_sha256(), nullptr));
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
    {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    const std::string statement = SignedPackage::Statement("Velmora.Demo_x-1", "2.0~rc1", m_content.size(), hex);
    EXPECT_TRUE(m_trusted.Verify(statement.data(), statement.size(), seal.signature));
}

TEST_F(SignedPackageTest, AnEmptyPackageCanBeSealed)
{
    m_content.clear();
    const std::string path = SealedPackage("Empty.pkg", m_maker);
    PackageSeal seal;
    std::string error;
    ASSERT_TRUE(Verify(path, seal, error)) << error;
    EXPECT_EQ(0u, seal.contentSize);
}

TEST_F(SignedPackageTest, SealRefusesUnsuitableNamesAndKeys)
{
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "1.0"},
        {".hidden", "1.0"},
        {"../demo", "1.0"},
        {"de mo", "1.0"},
        {"demo\n", "1.0"},
        {"dëmo", "1.0"},
        {std::string(65, 'a'), "1.0"},
        {"demo", ""},
        {"demo", "1.0 beta"},
        {"demo", "1.0\nproduct: other"},
        {"demo", "1.0\t"},
        {"demo", "1.\x7f"},
        {"demo", std::string(65, '1')},
    };
    for (const auto& [product, version] : refused)
    {
        SCOPED_TRACE(product + " / " + version);
        ASSERT_TRUE(WriteFile(m_dir / "Demo.pkg", m_content));
        std::string error;
        EXPECT_FALSE(KeepReason(SignedPackage::Seal(m_dir / "Demo.pkg", product, version, m_maker), error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(m_content, ReadFile(m_dir / "Demo.pkg"));
    }
    // The longest names still seal.
    std::string error;
    EXPECT_TRUE(
        KeepReason(SignedPackage::Seal(m_dir / "Demo.pkg", std::string(64, 'a'), std::string(64, '~'), m_maker), error))
        << error;

    ASSERT_TRUE(WriteFile(m_dir / "Demo.pkg", m_content));
    EXPECT_FALSE(KeepReason(SignedPackage::Seal(m_dir / "Demo.pkg", "demo", "1.0", SigningKey()), error));
    EXPECT_EQ(m_content, ReadFile(m_dir / "Demo.pkg"));
    EXPECT_FALSE(KeepReason(SignedPackage::Seal(m_dir / "missing.pkg", "demo", "1.0", m_maker), error));
}

TEST_F(SignedPackageTest, SealingTwiceIsRefused)
{
    const std::string path = SealedPackage("Demo.pkg", m_maker);
    const std::string once = ReadFile(path);
    std::string error;
    EXPECT_FALSE(KeepReason(SignedPackage::Seal(path, "demo", "2.0", m_maker), error));
    EXPECT_NE(std::string::npos, error.find("sealed already"));
    EXPECT_EQ(once, ReadFile(path));
}

TEST_F(SignedPackageTest, TamperedPackagesAreRefused)
{
    const std::string good = ReadFile(SealedPackage("Good.pkg", m_maker));
    const std::string foreign = ReadFile(SealedPackage("Foreign.pkg", m_stranger));
    const std::size_t blockStart = m_content.size();
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string bytes = good;
        const std::size_t at = bytes.find(from, blockStart);
        EXPECT_NE(std::string::npos, at) << from;
        return bytes.replace(at, from.size(), to);
    };
    auto flipped = [&](std::size_t offset) {
        std::string bytes = good;
        bytes[offset] ^= 0x20;
        return bytes;
    };
    const std::string footer = good.substr(good.size() - 32);
    const std::size_t blockSize = good.size() - 32 - blockStart;

    struct Case
    {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"first content byte changed", flipped(0)},
        {"a middle content byte changed", flipped(m_content.size() / 2)},
        {"last content byte changed", flipped(m_content.size() - 1)},
        {"content byte inserted", good.substr(0, 10) + "x" + good.substr(10)},
        {"content byte removed", good.substr(0, 10) + good.substr(11)},
        {"product edited", replaced("product: demo", "product: dema")},
        {"version edited", replaced("version: 2.0", "version: 2.1")},
        {"version made longer, footer adjusted",
         good.substr(0, good.size() - 32).replace(good.find("version: 2.0", blockStart), 12, "version: 20.0") +
             Footer(blockSize + 1)},
        {"footer length one more", good.substr(0, good.size() - 32) + Footer(blockSize + 1)},
        {"footer length one less", good.substr(0, good.size() - 32) + Footer(blockSize - 1)},
        {"truncated by one byte", good.substr(0, good.size() - 1)},
        {"truncated into the block", good.substr(0, blockStart + 10)},
        {"bytes appended", good + "\n"},
        {"a second footer appended", good + footer},
        {"signed by another key", foreign},
        {"unsealed", m_content},
        {"nothing", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile(m_dir / "Tampered.pkg", c.bytes));
        PackageSeal seal;
        seal.product = "untouched";
        std::string error;
        EXPECT_FALSE(Verify(m_dir / "Tampered.pkg", seal, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ("untouched", seal.product);
    }
    PackageSeal seal;
    std::string error;
    EXPECT_TRUE(Verify(m_dir / "Good.pkg", seal, error)) << error;
    EXPECT_FALSE(KeepReason(SignedPackage::Verify(OpenFile(m_dir / "Good.pkg").Fd(), TrustedKeys(), seal), error));
}

TEST_F(SignedPackageTest, ReadSealIsStrict)
{
    const std::string path = SealedPackage("Good.pkg", m_maker);
    const std::string signature = SignatureText(path);
    auto package = [&](const std::string& block) { return m_content + block + Footer(block.size()); };
    const std::string good = Block("demo", "2.0", signature);
    ASSERT_EQ(ReadFile(path), package(good));

    struct Case
    {
        const char* what;
        std::string bytes;
        const char* reason = ""; // part of the error, where it must be this one
    };
    const std::vector<Case> cases = {
        {"wrong magic", package("velmora-package-seal 2\nproduct: demo\nversion: 2.0\nsignature: " + signature + "\n")},
        {"no magic", package("product: demo\nversion: 2.0\nsignature: " + signature + "\n")},
        {"duplicate product",
         package("velmora-package-seal 1\nproduct: demo\nproduct: demo\nversion: 2.0\nsignature: " + signature + "\n")},
        {"missing version", package("velmora-package-seal 1\nproduct: demo\nsignature: " + signature + "\n")},
        {"missing signature", package("velmora-package-seal 1\nproduct: demo\nversion: 2.0\n")},
        {"unknown field", package(good + "comment: hi\n")},
        {"fields reordered",
         package("velmora-package-seal 1\nversion: 2.0\nproduct: demo\nsignature: " + signature + "\n")},
        {"blank line", package(good + "\n")},
        {"carriage returns",
         package("velmora-package-seal 1\r\nproduct: demo\r\nversion: 2.0\r\nsignature: " + signature + "\r\n")},
        {"extra space", package(Block(" demo", "2.0", signature))},
        {"last line unfinished", package(good.substr(0, good.size() - 1))},
        {"bad base64", package(Block("demo", "2.0", "!" + signature.substr(1)))},
        {"short signature", package(Block("demo", "2.0", EncodeSignature(std::string(63, 'x'))))},
        {"product not a plain name", package(Block("../demo", "2.0", signature))},
        {"product hidden", package(Block(".demo", "2.0", signature))},
        {"version with a space", package(Block("demo", "2.0 final", signature))},
        {"block too long", package(good + std::string(5000, '\n')), "out of bounds"},
        {"length beyond the file", good + Footer(good.size() + 1), "longer than the package"},
        {"length at the most digits", m_content + good + Footer(9999999999u), "out of bounds"},
        {"length of zero", m_content + good + Footer(0)},
        {"footer without digits", m_content + good + "velmora-seal-length: 00000000x1\n"},
        {"footer with a sign", m_content + good + "velmora-seal-length: -000000001\n"},
        {"footer not ending the line", m_content + good + Footer(good.size()).substr(0, 31) + " "},
        {"footer alone", Footer(0)},
        {"shorter than a footer", "velmora-seal-length: 01\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile(m_dir / "Bad.pkg", c.bytes));
        PackageSeal seal;
        std::string error;
        EXPECT_FALSE(ReadSeal(m_dir / "Bad.pkg", seal, error));
        EXPECT_FALSE(error.empty());
        EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
    }

    // A file that ends in a footer, even a broken one, is never sealed again.
    ASSERT_TRUE(WriteFile(m_dir / "Bad.pkg", m_content + "velmora-seal-length: 00000000x1\n"));
    std::string error;
    EXPECT_FALSE(KeepReason(SignedPackage::Seal(m_dir / "Bad.pkg", "demo", "2.0", m_maker), error));
}

TEST_F(SignedPackageTest, VerifyChecksTheOpenFileNotThePath)
{
    const std::string path = SealedPackage("Demo.pkg", m_maker);
    std::string forged = ReadFile(path);
    forged[0] ^= 1;
    ASSERT_TRUE(WriteFile(m_dir / "Forged.pkg", forged));
    SealedPackage("Fresh.pkg", m_maker);

    PackageSeal seal;
    std::string error;
    {
        // Opened while good; then the path is made to name the forged file.
        OpenFile file(path);
        ASSERT_EQ(0, std::rename((m_dir / "Forged.pkg").c_str(), path.c_str()));
        EXPECT_TRUE(KeepReason(SignedPackage::Verify(file.Fd(), m_trusted, seal), error)) << error;
    }
    {
        // Opened while forged; a good package put at the path later changes nothing.
        OpenFile file(path);
        ASSERT_EQ(0, std::rename((m_dir / "Fresh.pkg").c_str(), path.c_str()));
        EXPECT_FALSE(KeepReason(SignedPackage::Verify(file.Fd(), m_trusted, seal), error));
    }
}

} // namespace
