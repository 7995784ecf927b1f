// Signed releases through the engine: the description's signatures reach the downloader with the
// manager's release keys, and a release or component that fails them ends in a download error.
#include "EngineTestHelpers.h"

#include "LoopbackHttpServer.h"
#include "SigningTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

namespace
{

using namespace EngineTest;
using SigningTest::ReleaseKeyPair;
using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::Md5Hex;
using Velmora::Test::PatternBytes;
using Velmora::Test::Reply;

enum class Signer
{
    None,
    Maker,
    Stranger,
};

class UpdateManagerSignature : public ::testing::Test
{
protected:
    UpdateManagerSignature() : work(temp / "work"), manager("", server.BaseUrl(), "mac", work) {}

    std::string SignatureField(Signer signer, const std::string& bytes) const
    {
        switch (signer)
        {
        case Signer::None:
            return std::string();
        case Signer::Maker:
            return R"(,"signature":")" + maker.Sign(bytes) + "\"";
        case Signer::Stranger:
            return R"(,"signature":")" + stranger.Sign(bytes) + "\"";
        }
        return std::string();
    }

    // Publishes one release of product A; components is the JSON text of its list, if any.
    void Publish(const std::string& bytes, Signer signer, const std::string& components = "")
    {
        server.Serve("/files/Setup.zip", Reply::Ok(bytes));
        server.Serve("/api/resources/soft/A/mac/latest",
                     Reply::Ok(R"({"resources":[{"product_sku":"A","version":"1.0","permalink":")" +
                               server.Url("/files/Setup.zip") + R"(","resources_site_link":"x","size":")" +
                               std::to_string(bytes.size()) + R"(","checksum":")" + Md5Hex(bytes) + "\"" +
                               SignatureField(signer, bytes) + components + "}]}"));
    }

    std::string Component(const std::string& name, const std::string& bytes, const std::string& hash, Signer signer)
    {
        server.Serve("/c/" + name, Reply::Ok(bytes));
        return R"({"permalink":")" + server.Url("/c/" + name) + R"(","checksum":")" + Md5Hex(bytes) + R"(","hash":")" +
               hash + R"(","kind":")" + name.substr(0, name.find('.')) + R"(","size":")" +
               std::to_string(bytes.size()) + "\"" + SignatureField(signer, bytes) + "}";
    }

    ProductStatus Status() { return manager.GetProduct(key).installer.status.load(); }

    ProductStatus DownloadToTheEnd()
    {
        EXPECT_TRUE(manager.LaunchDownload(key, kContinueDownload));
        for (int i = 0; i < 6000 && Status() == ProductStatus::DownloadInProgress; ++i)
        {
            manager.Update();
            if (Status() == ProductStatus::DownloadInProgress)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Status();
    }

    ReleaseKeyPair maker;
    ReleaseKeyPair stranger;
    TemporaryDirectory temp;
    std::string work;
    LoopbackHttpServer server;
    UpdateManager manager;
    ProductKey key{"A", "soft"};
};

TEST_F(UpdateManagerSignature, ReleaseKeysAreReadOnceAndCanBeReplaced)
{
    const auto first = manager.GetReleaseKeys();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(manager.GetReleaseKeys(), first);

    const auto ours = maker.Trusted();
    manager.SetReleaseKeys(ours);
    EXPECT_EQ(manager.GetReleaseKeys(), ours);

    manager.SetReleaseKeys(nullptr);
    ASSERT_NE(manager.GetReleaseKeys(), nullptr);
    EXPECT_TRUE(manager.GetReleaseKeys()->Empty());
}

struct ReleaseCase
{
    const char* name;
    Signer signer;
    bool makerTrusted; // otherwise the manager has no keys at all
    ProductStatus expected;
};

// Shows the case by name in test output rather than as raw bytes.
void PrintTo(const ReleaseCase& c, std::ostream* out)
{
    *out << c.name;
}

class UpdateManagerSignedRelease : public UpdateManagerSignature, public ::testing::WithParamInterface<ReleaseCase>
{
};

TEST_P(UpdateManagerSignedRelease, SignatureOfTheReleaseDecidesTheDownload)
{
    const ReleaseCase& c = GetParam();
    manager.SetReleaseKeys(c.makerTrusted ? maker.Trusted() : nullptr);
    const std::string bytes = PatternBytes(120000, 3);
    Publish(bytes, c.signer);
    manager.ProcessSingleProduct(MakeInfo("A"));
    ASSERT_EQ(Status(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(DownloadToTheEnd(), c.expected);
    EXPECT_EQ(ReadFile(work + "/Setup.zip"), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, UpdateManagerSignedRelease,
    ::testing::Values(ReleaseCase{"SignedByTheMaker", Signer::Maker, true, ProductStatus::InstallerAvailable},
                      ReleaseCase{"SignedByAnotherKey", Signer::Stranger, true, ProductStatus::DownloadError},
                      ReleaseCase{"SignedWithoutKeys", Signer::Maker, false, ProductStatus::DownloadError},
                      ReleaseCase{"Unsigned", Signer::None, true,
                                  VELMORA_REQUIRE_SIGNATURES ? ProductStatus::DownloadError
                                                             : ProductStatus::InstallerAvailable}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

struct ComponentCase
{
    const char* name;
    Signer extraSigner;
    ProductStatus expected;
};

void PrintTo(const ComponentCase& c, std::ostream* out)
{
    *out << c.name;
}

class UpdateManagerSignedComponents : public UpdateManagerSignature, public ::testing::WithParamInterface<ComponentCase>
{
};

TEST_P(UpdateManagerSignedComponents, EachComponentIsCheckedAgainstItsOwnSignature)
{
    manager.SetReleaseKeys(maker.Trusted());
    const std::string core = PatternBytes(70000, 5);
    const std::string extra = PatternBytes(90000, 6);
    const std::string components = R"(,"components":[)" + Component("core.zip", core, "H1", Signer::Maker) + "," +
                                   Component("docs.zip", "never asked", "H2", Signer::Maker) + "," +
                                   Component("extra.zip", extra, "H3", GetParam().extraSigner) + "]";
    Publish(PatternBytes(10, 7), Signer::Maker, components);

    // The docs component is installed already, which puts the product in component mode.
    manager.SetSilentInstall(true);
    manager.ProcessSingleProduct(InfoWithInstalledComponent("A", temp / "prefs", "docs", "H2"));
    ASSERT_TRUE(manager.GetProduct(key).installer.IsComponentMode());

    EXPECT_EQ(DownloadToTheEnd(), GetParam().expected);
    EXPECT_EQ(ReadFile(work + "/extra.zip"), extra);
}

INSTANTIATE_TEST_SUITE_P(
    Components, UpdateManagerSignedComponents,
    ::testing::Values(ComponentCase{"AllSignedByTheMaker", Signer::Maker, ProductStatus::InstallerAvailable},
                      ComponentCase{"OneSignedByAnotherKey", Signer::Stranger, ProductStatus::DownloadError}),
    [](const ::testing::TestParamInfo<ComponentCase>& info) { return info.param.name; });

} // namespace
