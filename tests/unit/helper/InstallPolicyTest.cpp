#include "InstallPolicy.h"

#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using Velmora::Helper::InstallPolicy;
using Velmora::Test::TemporaryDirectory;
using Velmora::Test::WriteFile;

namespace
{

constexpr uid_t kUser = 65534;

struct VersionCase
{
    const char* left;
    const char* right;
    int order;
};

TEST(InstallPolicyTest, ComparesEveryPieceNumerically)
{
    const VersionCase cases[] = {
        {"1.10", "1.9", 1},
        {"2.0.0.0.9", "2.0.0.0.1", 1},
        {"2.0", "2.0.0", 0},
        {"2.0.0.0.0.1", "2.0", 1},
        {"1.02", "1.2", 0},
        {"99999999999999999999.1", "99999999999999999999.0", 1},
        {"0.9", "1", -1},
        {"10", "9", 1},
        {"1.0.65536", "1.0.65535", 1},
    };
    for (const VersionCase& c : cases)
    {
        int order = 7;
        ASSERT_TRUE(InstallPolicy::CompareVersions(c.left, c.right, order)) << c.left << " vs " << c.right;
        EXPECT_EQ(c.order, order) << c.left << " vs " << c.right;
        ASSERT_TRUE(InstallPolicy::CompareVersions(c.right, c.left, order));
        EXPECT_EQ(-c.order, order) << c.right << " vs " << c.left;
    }
    for (const char* malformed : {"", ".", "1.", ".1", "1..2", "1.2b", "-1.0", "1.0 ", "v2"})
    {
        int order = 0;
        EXPECT_FALSE(InstallPolicy::CompareVersions(malformed, "1.0", order)) << '"' << malformed << '"';
    }
}

class InstallPolicyReceiptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "receipts are trusted only when root owns them; run as root";
    }

    std::string Receipts() const { return m_directory / "receipts"; }

    void WriteReceipt(const std::string& product, const std::string& text) const
    {
        ASSERT_TRUE(WriteFile(Receipts() + "/" + product, text));
        ::chmod(Receipts().c_str(), 0755);
        ::chmod((Receipts() + "/" + product).c_str(), 0644);
    }

    InstallPolicy::Verdict Judge(uid_t caller, const std::string& product, const std::string& version,
                                 std::string& reason) const
    {
        return InstallPolicy(Receipts()).Judge(caller, product, version, reason);
    }

    TemporaryDirectory m_directory;
};

TEST_F(InstallPolicyReceiptTest, UsersGetOnlyNewerVersionsOfWhatTheMachineHas)
{
    WriteReceipt("Demo", "product: Demo\nversion: 2.0.0.0.5\ninstalled: 2026-12-17T10:00:00Z\n");
    struct Case
    {
        uid_t caller;
        const char* product;
        const char* version;
        InstallPolicy::Verdict verdict;
        const char* reason;
    };
    using V = InstallPolicy::Verdict;
    const Case cases[] = {
        {kUser, "Demo", "2.0.0.0.9", V::Allowed, ""},
        {kUser, "Demo", "2.1", V::Allowed, ""},
        {kUser, "Demo", "2.0.0.0.5", V::Refused, "version 2.0.0.0.5 of Demo is not newer than the installed 2.0.0.0.5"},
        {kUser, "Demo", "2.0.0.0.1", V::Refused, "version 2.0.0.0.1 of Demo is not newer than the installed 2.0.0.0.5"},
        {kUser, "Demo", "1.0", V::Refused, "version 1.0 of Demo is not newer than the installed 2.0.0.0.5"},
        {kUser, "Other", "9.0", V::NeedsAdministrator,
         "Other is not installed on this computer; a first install needs an administrator"},
        {kUser, "Demo", "2.1-beta", V::Refused, "the package names no usable product and version"},
        {kUser, "../Demo", "3.0", V::Refused, "the package names no usable product and version"},
        // Root is the administrator: downgrades and first installs are its choice.
        {0, "Demo", "1.0", V::Allowed, ""},
        {0, "Other", "1.0", V::Allowed, ""},
    };
    for (const Case& c : cases)
    {
        std::string reason;
        EXPECT_EQ(c.verdict, Judge(c.caller, c.product, c.version, reason)) << c.product << " " << c.version;
        EXPECT_EQ(c.reason, reason) << c.product << " " << c.version;
    }
}

TEST_F(InstallPolicyReceiptTest, ReceiptsOnlyRootCouldHaveWrittenCount)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::string& receipts)> prepare;
        InstallPolicy::Verdict verdict;
    };
    using V = InstallPolicy::Verdict;
    const std::string good = "product: Demo\nversion: 1.0\ninstalled: 2026-12-17T10:00:00Z\n";
    const Case cases[] = {
        {"no receipts folder", [](const std::string&) {}, V::NeedsAdministrator},
        {"a receipt of root's", [&](const std::string& r) { WriteFile(r + "/Demo", good); }, V::Allowed},
        {"a receipt another user owns",
         [&](const std::string& r) {
             WriteFile(r + "/Demo", good);
             ASSERT_EQ(0, ::chown((r + "/Demo").c_str(), kUser, kUser));
         },
         V::Refused},
        {"a folder others may write into",
         [&](const std::string& r) {
             WriteFile(r + "/Demo", good);
             ::chmod(r.c_str(), 0777);
         },
         V::Refused},
        {"a link to a receipt",
         [&](const std::string& r) {
             WriteFile(r + "/elsewhere", good);
             ASSERT_EQ(0, ::symlink("elsewhere", (r + "/Demo").c_str()));
         },
         V::Refused},
        {"a receipt naming another product",
         [](const std::string& r) { WriteFile(r + "/Demo", "product: Other\nversion: 1.0\n"); }, V::Refused},
        {"a receipt without a version", [](const std::string& r) { WriteFile(r + "/Demo", "product: Demo\n"); },
         V::Refused},
        {"a receipt with an unusable version",
         [](const std::string& r) { WriteFile(r + "/Demo", "product: Demo\nversion: one\n"); }, V::Refused},
        {"a huge receipt", [&](const std::string& r) { WriteFile(r + "/Demo", good + std::string(8192, '#')); },
         V::Refused},
    };
    for (const Case& c : cases)
    {
        TemporaryDirectory directory;
        const std::string receipts = directory / "receipts";
        if (std::string(c.what) != "no receipts folder")
        {
            ASSERT_EQ(0, ::mkdir(receipts.c_str(), 0755));
            ::chmod(receipts.c_str(), 0755);
        }
        c.prepare(receipts);
        std::string reason;
        EXPECT_EQ(c.verdict, InstallPolicy(receipts).Judge(kUser, "Demo", "2.0", reason)) << c.what << ": " << reason;
    }
}

} // namespace
