/*
 * Runs the bundle's installer as a child program on small tar packages and checks what reaches a
 * target folder in the test's temporary directory. SetUp makes a key pair, MakeArchive builds a
 * package, Sealed seals it in place with that key, and Install or PackageInfo hands the result to
 * the tool. The texts the tests expect come from the contents MakeArchive writes and the product
 * and version Sealed passes, so these must change together.
 */
#include "InstallFixtures.h"
#include "SignedPackage.h"
#include "SigningKey.h"
#include "KeepReason.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace InstallTest;
using Velmora::Signing::SignedPackage;
using Velmora::Signing::SigningKey;
using Velmora::Test::KeepReason;
using Velmora::UpdateManager::RunProgram;

namespace
{

// The bundle's installer with packages that carry a seal: it installs the archive before the
// seal and nothing of the seal; checking the signature is the helper's business, not the tool's.
class SealedPackageInstall : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(KeepReason(SigningKey::Generate(m_dir / "maker.key", m_dir / "maker.pub"), error)) << error;
        ASSERT_TRUE(KeepReason(m_key.Load(m_dir / "maker.key"), error)) << error;
    }

    // A package archive made by tar with the given compression flag ("" plain, "z", "J").
    std::string MakeArchive(const std::string& name, const std::string& compression)
    {
        const fs::path root = m_dir.FsPath() / ("root-" + name);
        WriteFile((root / "payload/opt/demo/VERSION").string(), "2.0\n");
        // The redirect works only if opt/demo already exists under the script's second argument,
        // so the file it writes shows that the script ran after unpacking and was given the
        // target.
        WriteFile((root / "scripts/postinstall").string(), "echo ran > \"$2/opt/demo/postinstall-ran\"\n");
        WriteFile((root / "Info").string(), "Velmora Demo 2.0\n");
        const std::string path = m_dir / name;
        // The flag lands between c and f, giving -czf, -cJf or -cf; f stays last because the
        // archive path is its argument.
        EXPECT_EQ(0, RunProgram("/bin/tar",
                                {"-c" + compression + "f", path, "-C", root.string(), "payload", "scripts", "Info"}));
        return path;
    }

    std::string Sealed(const std::string& name, const std::string& compression)
    {
        const std::string path = MakeArchive(name, compression);
        std::string error;
        EXPECT_TRUE(KeepReason(SignedPackage::Seal(path, "velmora-demo", "2.0", m_key), error)) << error;
        return path;
    }

    int Install(const std::string& package, const std::string& target)
    {
        // Made before the tool runs, so the folder exists even after a refused install and
        // is_empty can be called on it.
        fs::create_directories(target);
        return RunProgram(kBundleTools + "/installer", {"-verboseR", "-pkg", package, "-target", target});
    }

    // What "installer -pkginfo" prints.
    std::string PackageInfo(const std::string& package)
    {
        const std::string out = m_dir / "pkginfo.txt";
        // The shell is needed only for the redirect; installer, package and output file arrive as
        // $0, $1 and $2, so their paths need no escaping in the script text.
        EXPECT_EQ(0, RunProgram("/bin/sh", {"-c", "\"$0\" -pkginfo -pkg \"$1\" > \"$2\"", kBundleTools + "/installer",
                                            package, out}));
        return ReadFile(out);
    }

    TemporaryDirectory m_dir;
    SigningKey m_key;
};

TEST_F(SealedPackageInstall, InstallsTheArchiveBeforeTheSeal)
{
    // Compressed archives fail to unpack with anything after their end, so the seal must be cut off.
    for (const std::string compression : {"z", "J", ""})
    {
        SCOPED_TRACE("tar compression flag \"" + compression + "\"");
        const std::string package = Sealed("Demo" + compression + ".pkg", compression);
        const std::string before = ReadFile(package);
        const std::string target = m_dir / ("target" + compression);

        ASSERT_EQ(0, Install(package, target));
        EXPECT_EQ("2.0\n", ReadFile(target + "/opt/demo/VERSION"));
        EXPECT_EQ("ran\n", ReadFile(target + "/opt/demo/postinstall-ran"));
        // Only the payload lands, beside the receipt the seal names, and the package itself is
        // left as it was.
        std::vector<std::string> installed;
        for (const auto& entry : fs::recursive_directory_iterator(target))
        {
            if (entry.path().string().rfind(target + "/var", 0) != 0)
                installed.push_back(entry.path().string());
        }
        // Folders count too: opt, opt/demo, VERSION and postinstall-ran make four.
        EXPECT_EQ(4u, installed.size());
        // rfind from position 0 gives 0 only when the receipt starts with this text; whatever
        // follows "installed: " is not compared.
        EXPECT_EQ(0u, ReadFile(target + "/var/lib/velmora/receipts/velmora-demo")
                          .rfind("product: velmora-demo\nversion: 2.0\ninstalled: ", 0));
        EXPECT_EQ(before, ReadFile(package));
    }
}

TEST_F(SealedPackageInstall, PackageInfoNamesTheSealsProductAndVersion)
{
    const std::string info = PackageInfo(Sealed("Demo.pkg", "z"));
    EXPECT_NE(std::string::npos, info.find("Velmora Demo 2.0\n")) << info;
    EXPECT_NE(std::string::npos, info.find("sealed for velmora-demo version 2.0\n")) << info;
    EXPECT_NE(std::string::npos, info.find("  /opt/demo/VERSION\n")) << info;

    const std::string unsealed = PackageInfo(MakeArchive("Plain.pkg", "z"));
    EXPECT_EQ(std::string::npos, unsealed.find("sealed")) << unsealed;
    EXPECT_NE(std::string::npos, unsealed.find("  /opt/demo/VERSION\n")) << unsealed;
}

TEST_F(SealedPackageInstall, UnsealedPackagesInstallAsBefore)
{
    ASSERT_EQ(0, Install(MakeArchive("Plain.pkg", "z"), m_dir / "target"));
    EXPECT_EQ("2.0\n", ReadFile(m_dir / "target/opt/demo/VERSION"));
    EXPECT_FALSE(fs::exists(m_dir / "target/var")) << "an unsealed package names no product to keep a receipt of";
}

TEST_F(SealedPackageInstall, BrokenSealsInstallNothing)
{
    const std::string good = ReadFile(Sealed("Good.pkg", "z"));
    // The footer takes 32 bytes: a label of 21 with its space, 10 digits and a newline.
    const std::string withoutFooter = good.substr(0, good.size() - 32);
    const std::size_t blockSize = good.size() - 32 - withoutFooter.find("velmora-package-seal 1\n");
    auto footer = [](const std::string& digits) { return "velmora-seal-length: " + digits + "\n"; };
    char digits[16];
    // The whole file is 32 bytes longer than what precedes the footer, so a block of this length
    // cannot fit.
    std::snprintf(digits, sizeof digits, "%010zu", good.size());
    struct Case
    {
        const char* what;
        std::string bytes;
    };
    // The padding brings the block to exactly 4097 bytes, matching its footer: a block of 300
    // would get 3797 newlines. The unfinished footer has x in place of its newline and so keeps
    // its 32 bytes, and the magic text is swapped for another of 22 characters, so no offset
    // moves.
    const std::vector<Case> cases = {
        {"length beyond the file", withoutFooter + footer(digits)},
        {"block longer than a seal may be", withoutFooter + std::string(4097 - blockSize, '\n') + footer("0000004097")},
        {"length of zero", withoutFooter + footer("0000000000")},
        {"length not a number", withoutFooter + footer("00000001x0")},
        {"footer line unfinished", withoutFooter + footer("0000000150").substr(0, 31) + "x"},
        {"block without its magic line",
         std::string(good).replace(good.size() - 32 - blockSize, 22, "velmora-package-seal 9")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile(m_dir / "Broken.pkg", c.bytes));
        const std::string target = m_dir / "target";
        // Clears what an earlier case may have left, so that the emptiness check judges this case
        // alone.
        fs::remove_all(target);
        EXPECT_EQ(256, Install(m_dir / "Broken.pkg", target));
        EXPECT_TRUE(fs::is_empty(target));
    }
}

} // namespace
