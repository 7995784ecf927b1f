// Signed releases through the engine: the description's signatures reach the downloader with the
// manager's release keys and what the description names (product, version, file), and a release
// or component whose signed statement does not match ends in a download error.
#include "EngineTestHelpers.h"

#include "InstallTestHelpers.h"
#include "LoopbackHttpServer.h"
#include "ReleaseDescriptionBuilder.h"
#include "SigningTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

namespace
{

using namespace EngineTest;
using SigningTest::ReleaseKeyPair;
using SigningTest::ReleaseStatement;
using SigningTest::StatementOf;
using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::Md5Hex;
using Velmora::Test::PatternBytes;
using Velmora::Test::ReleaseDescriptionBuilder;
using Velmora::Test::Reply;
using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;

// Whose key signs a statement in a test case. None leaves the signature out; Stranger gives a real
// signature from a key the manager is never told to trust.
enum class Signer
{
    None,
    Maker,
    Stranger,
};

// Each test publishes a description of product A on the loopback server, lets the manager process
// it, then steps the download to its end. The outcome is read in two places: the product's status,
// and the server's request counts, which show whether a refusal came before or after the file was
// asked for.
class UpdateManagerSignature : public ::testing::Test
{
protected:
    // Members are built in declaration order, not in the order written here: temp comes before
    // work, and both work and server come before the manager that takes them. Moving manager
    // further up the class would hand it objects that are not built yet.
    UpdateManagerSignature() : work(temp / "work"), manager("", server.BaseUrl(), "mac", work) {}

    // Empty for Signer::None: the description then has no signature at all.
    std::string SignatureBy(Signer signer, const ReleaseStatement& statement) const
    {
        switch (signer)
        {
        case Signer::None:
            return std::string();
        case Signer::Maker:
            return maker.Sign(statement);
        case Signer::Stranger:
            return stranger.Sign(statement);
        }
        // The switch covers the three enumerators without a default, so this line only keeps the
        // function from ending without a value.
        return std::string();
    }

    // Publishes a description of product A: release version, file fileName holding bytes, with
    // its signature (if any) and components.
    void PublishDescription(const std::string& version, const std::string& fileName, const std::string& bytes,
                            const std::string& signature, const std::vector<ReleaseDescriptionBuilder>& components = {})
    {
        server.Serve("/files/" + fileName, Reply::Ok(bytes));
        ReleaseDescriptionBuilder release("A");
        // Size and checksum are computed from the very bytes that are served. A refusal in these
        // tests therefore comes from the signature or its statement, not from a damaged file.
        release.Set(Schema::Version, version)
            .Set(Schema::Permalink, server.Url("/files/" + fileName))
            .Set(Schema::Size, bytes.size())
            .Set(Schema::Checksum, Md5Hex(bytes));
        // An unsigned description lacks the field altogether instead of carrying an empty one.
        if (!signature.empty())
            release.Set(Schema::Signature, signature);
        for (const ReleaseDescriptionBuilder& component : components)
            release.AddComponent(component);
        // The path holds the same soft, A and mac as the fixture's key and the manager's
        // constructor argument, so the three have to change together.
        server.Serve("/api/resources/soft/A/mac/latest", Reply::Ok(ReleaseDescriptionBuilder::Answer({release})));
    }

    // Publishes release 1.0 of product A as Setup.zip.
    void Publish(const std::string& bytes, Signer signer, const std::vector<ReleaseDescriptionBuilder>& components = {})
    {
        // The statement repeats exactly what is published, so the only thing that varies between
        // callers is whose key signed it.
        PublishDescription("1.0", "Setup.zip", bytes, SignatureBy(signer, StatementOf("A", "1.0", "Setup.zip", bytes)),
                           components);
    }

    // Serves a component's bytes and returns its description, signed over a statement in which the
    // component's hash stands where a release has its version. For core.zip with hash H1 the
    // statement is made from A, H1, core.zip, the bytes and the kind core.
    ReleaseDescriptionBuilder Component(const std::string& name, const std::string& bytes, const std::string& hash,
                                        Signer signer)
    {
        server.Serve("/c/" + name, Reply::Ok(bytes));
        // The kind is the name up to its first dot, so docs.zip gives docs. A name without a dot
        // is taken whole, because substr accepts npos as its length.
        const std::string kind = name.substr(0, name.find('.'));
        ReleaseDescriptionBuilder component = ReleaseDescriptionBuilder::Empty();
        component.Set(Schema::ComponentPermalink, server.Url("/c/" + name))
            .Set(Schema::ComponentChecksum, Md5Hex(bytes))
            .Set(Schema::ComponentHash, hash)
            .Set(Schema::ComponentKind, kind)
            .Set(Schema::ComponentSize, bytes.size());
        const std::string signature = SignatureBy(signer, StatementOf("A", hash, name, bytes, kind));
        if (!signature.empty())
            component.Set(Schema::ComponentSignature, signature);
        return component;
    }

    // Looks the record up again at each call. The product must have been processed first, since
    // GetProduct throws for a key it has no record of.
    ProductStatus Status() { return manager.GetProduct(key).installer.status.load(); }

    // Launches the download, then steps the engine by hand until the status is no longer
    // DownloadInProgress, and returns whatever status that leaves.
    ProductStatus DownloadToTheEnd()
    {
        // The launch is expected to succeed even where the signature will be refused: that refusal
        // shows up as the final status, not as a failed launch.
        EXPECT_TRUE(manager.LaunchDownload(key, kContinueDownload));
        // At most 6000 rounds of 10 ms, about a minute of sleeping. A download that hangs returns
        // DownloadInProgress, which then fails the caller's comparison instead of blocking the
        // run.
        for (int i = 0; i < 6000 && Status() == ProductStatus::DownloadInProgress; ++i)
        {
            manager.Update();
            // Asked again after the step, so that a download which has just ended is not followed
            // by a needless sleep.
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
    // Declared after the server and the directory, so it is destroyed before them and does not
    // outlive the server it talks to or the folder it works in.
    UpdateManager manager;
    ProductKey key{"A", "soft"};
};

// Two reads give the same key set, a set handed in replaces it, and a null set turns into an empty
// one.
TEST_F(UpdateManagerSignature, ReleaseKeysAreReadOnceAndCanBeReplaced)
{
    const auto first = manager.GetReleaseKeys();
    ASSERT_NE(first, nullptr);
    // Compares pointers, not contents: a second read that built an equal but new set would fail
    // here.
    EXPECT_EQ(manager.GetReleaseKeys(), first);

    const auto ours = maker.Trusted();
    manager.SetReleaseKeys(ours);
    EXPECT_EQ(manager.GetReleaseKeys(), ours);

    // Null means trusting no key. Callers of GetReleaseKeys still get an object they can use, one
    // that reports itself empty.
    manager.SetReleaseKeys(nullptr);
    ASSERT_NE(manager.GetReleaseKeys(), nullptr);
    EXPECT_TRUE(manager.GetReleaseKeys()->Empty());
}

struct ReleaseCase
{
    // Also becomes the test's name suffix through the lambda at the instantiation, so it must be
    // unique in the list and made of letters, digits or underscores.
    const char* name;
    Signer signer;
    bool makerTrusted; // otherwise the manager has no keys at all
    ProductStatus expected;
    // The installer is asked for: a signature that cannot count refuses it before.
    bool fetched;
};

// Shows the case by name in test output rather than as raw bytes.
void PrintTo(const ReleaseCase& c, std::ostream* out)
{
    *out << c.name;
}

// The shared fixture already derives from Test, so the parameter is added with WithParamInterface;
// TestWithParam would bring in a second Test base.
class UpdateManagerSignedRelease : public UpdateManagerSignature, public ::testing::WithParamInterface<ReleaseCase>
{
};

TEST_P(UpdateManagerSignedRelease, SignatureOfTheReleaseDecidesTheDownload)
{
    const ReleaseCase& c = GetParam();
    // The null branch leaves the manager with an empty key set, so even the maker's signature has
    // nothing to be checked against.
    manager.SetReleaseKeys(c.makerTrusted ? maker.Trusted() : nullptr);
    const std::string bytes = PatternBytes(120000, 3);
    Publish(bytes, c.signer);
    manager.ProcessSingleProduct(MakeInfo("A"));
    // The signature plays no part yet: a release that will be refused is still offered as an
    // update when its description is processed.
    ASSERT_EQ(Status(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(DownloadToTheEnd(), c.expected);
    // A count of 0 proves that the refusal came before the transfer; a count of 1 also shows that
    // a good release was fetched in a single request.
    EXPECT_EQ(server.RequestCount("/files/Setup.zip"), c.fetched ? 1u : 0u);
    if (c.fetched)
    {
        EXPECT_EQ(ReadFile(work + "/Setup.zip"), bytes);
    }
}

// Only the unsigned case depends on the build. With VELMORA_REQUIRE_SIGNATURES at 1 it expects
// DownloadError and no request; at 0 it expects InstallerAvailable and one request. The suite thus
// holds in both builds.
INSTANTIATE_TEST_SUITE_P(
    Releases, UpdateManagerSignedRelease,
    ::testing::Values(ReleaseCase{"SignedByTheMaker", Signer::Maker, true, ProductStatus::InstallerAvailable, true},
                      ReleaseCase{"SignedByAnotherKey", Signer::Stranger, true, ProductStatus::DownloadError, false},
                      ReleaseCase{"SignedWithoutKeys", Signer::Maker, false, ProductStatus::DownloadError, false},
                      ReleaseCase{"Unsigned", Signer::None, true,
                                  VELMORA_REQUIRE_SIGNATURES ? ProductStatus::DownloadError
                                                             : ProductStatus::InstallerAvailable,
                                  !VELMORA_REQUIRE_SIGNATURES}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

struct ComponentCase
{
    const char* name;
    // Signs extra.zip alone; core.zip and docs.zip are signed by the maker in each case.
    Signer extraSigner;
    ProductStatus expected;
};

// Has to stay in the same namespace as ComponentCase, because googletest finds it by
// argument-dependent lookup.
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
    // The Component calls run while the arguments are being built, so the component files are
    // already served when the description naming them is published.
    Publish(PatternBytes(10, 7), Signer::Maker,
            {Component("core.zip", core, "H1", Signer::Maker),
             Component("docs.zip", "never asked", "H2", Signer::Maker),
             Component("extra.zip", extra, "H3", GetParam().extraSigner)});

    // The docs component is installed already, which puts the product in component mode.
    manager.SetSilentInstall(true);
    // The installed hash H2 equals the one published for docs.zip, which makes that component
    // current and leaves core and extra to download.
    manager.ProcessSingleProduct(InfoWithInstalledComponent("A", temp / "prefs", "docs", "H2"));
    // Stops the test here otherwise: if the product were downloaded as one installer, the checks
    // below would say nothing about components.
    ASSERT_TRUE(manager.GetProduct(key).installer.IsComponentMode());

    // One component with an untrusted signature puts the whole product in DownloadError, although
    // core.zip beside it is signed by the maker.
    EXPECT_EQ(DownloadToTheEnd(), GetParam().expected);
    // A component signed by another key is refused before it is asked for.
    const bool fetched = GetParam().expected == ProductStatus::InstallerAvailable;
    EXPECT_EQ(server.RequestCount("/c/extra.zip"), fetched ? 1u : 0u);
    if (fetched)
    {
        EXPECT_EQ(ReadFile(work + "/extra.zip"), extra);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Components, UpdateManagerSignedComponents,
    ::testing::Values(ComponentCase{"AllSignedByTheMaker", Signer::Maker, ProductStatus::InstallerAvailable},
                      ComponentCase{"OneSignedByAnotherKey", Signer::Stranger, ProductStatus::DownloadError}),
    [](const ::testing::TestParamInfo<ComponentCase>& info) { return info.param.name; });

// The measured fault: a description naming 9.9 that points at 1.0's file with 1.0's own signature
// was verified and installed (a server or mirror could roll clients back, or freeze them). The
// signed statement names 1.0, so it is refused now; 1.0's file signed for 9.9 would be a new
// signature, which only the maker can make.
class UpdateManagerReleaseStatement : public UpdateManagerSignature
{
protected:
    // Builds two real zips whose version.txt holds their own version, so the text found after an
    // install tells which release was unpacked.
    UpdateManagerReleaseStatement()
    {
        manager.SetReleaseKeys(maker.Trusted());
        InstallTest::WriteZip(temp / "Setup_1.0.zip", {{"version.txt", "1.0"}});
        InstallTest::WriteZip(temp / "Setup_9.9.zip", {{"version.txt", "9.9"}});
        release10 = ReadFile(temp / "Setup_1.0.zip");
        release99 = ReadFile(temp / "Setup_9.9.zip");
        // The initialiser of destination has already run when this body starts, so the path is
        // set.
        fs::create_directory(destination);
    }

    // Product A with 2.0 installed, as the client sees it.
    void Examine()
    {
        ProductInfo info = MakeInfo("A");
        // Makes the offered 9.9 an update, while a file of 1.0 would be a step back from what is
        // installed.
        info.localVersion = "2.0";
        manager.ProcessSingleProduct(info);
    }

    // Signs with the trusted key in each case, so a refusal in these tests rests on what the
    // statement says, not on who signed it.
    std::string Signed(const ReleaseStatement& statement) const { return maker.Sign(statement); }

    // The tests compare this text word for word, so rewording the engine's message means changing
    // them too.
    std::string FailureReason() { return manager.GetProduct(key).installer.failureReason; }

    // Installs the downloaded zip into destination and waits for the outcome.
    bool Install()
    {
        // A refused launch returns at once; waiting would be pointless, as no install was started.
        if (!manager.LaunchInstall(key, kSilentInstall, kNoLaunchArguments, destination))
            return false;
        bool back = false;
        for (int i = 0; i < 6000 && !back; ++i)
        {
            // Both calls are made in each round before the outcome is asked for, the engine step
            // first and then the handling of completed installs.
            manager.Update();
            manager.ProcessCompletedInstalls();
            back = InstallCameBack(manager, key);
            if (!back)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Installed: the product refreshed from disk is up to date.
        return back && manager.GetProductStatus(key) == ProductStatus::UpToDate;
    }

    std::string release10;
    std::string release99;
    const std::string destination = temp / "dest";
};

// The description offers 9.9 but points at Setup_1.0.zip with the genuine signature for 1.0.
// Bytes, checksum and key all agree; only the version differs.
TEST_F(UpdateManagerReleaseStatement, OldReleaseOfferedAsANewerVersionIsRefused)
{
    PublishDescription("9.9", "Setup_1.0.zip", release10, Signed(StatementOf("A", "1.0", "Setup_1.0.zip", release10)));
    Examine();
    ASSERT_EQ(Status(), ProductStatus::UpdateNeeded);

    EXPECT_EQ(DownloadToTheEnd(), ProductStatus::DownloadError);
    // The exact reason shows that the version caused the refusal, and not a failed key or
    // checksum.
    EXPECT_EQ(FailureReason(), "the release signature of Setup_1.0.zip is for version \"1.0\", not \"9.9\"");
    EXPECT_EQ(server.RequestCount("/files/Setup_1.0.zip"), 0u);
    // The failed download must not leave anything that can be installed, and the missing
    // version.txt confirms that nothing was unpacked.
    EXPECT_FALSE(manager.LaunchInstall(key, kSilentInstall, kNoLaunchArguments, destination));
    EXPECT_FALSE(fs::exists(destination + "/version.txt"));
}

// The counterpart of the refusals: the same set-up with a matching statement goes all the way to
// an installed file, so the set-up itself is not what stops the others.
TEST_F(UpdateManagerReleaseStatement, GoodSignedReleaseIsInstalled)
{
    PublishDescription("9.9", "Setup_9.9.zip", release99, Signed(StatementOf("A", "9.9", "Setup_9.9.zip", release99)));
    Examine();

    // Install needs InstallerAvailable, so the test ends here otherwise and prints the recorded
    // reason.
    ASSERT_EQ(DownloadToTheEnd(), ProductStatus::InstallerAvailable) << FailureReason();
    EXPECT_TRUE(Install());
    EXPECT_EQ(ReadFile(destination + "/version.txt"), "9.9");
}

struct StatementCase
{
    const char* name;
    // The description's version and file name, and what the maker's statement says.
    const char* version;
    const char* fileName;
    // A function and not a finished statement, because the cases are listed outside the fixture,
    // whose constructor is what creates the zip's bytes.
    std::function<ReleaseStatement(const std::string& bytes)> statement;
    // Takes the bytes as well, since the size case quotes the file's actual length in its message.
    std::function<std::string(const std::string& bytes)> reason;
};

void PrintTo(const StatementCase& c, std::ostream* out)
{
    *out << c.name;
}

class UpdateManagerMismatchedStatement : public UpdateManagerReleaseStatement,
                                         public ::testing::WithParamInterface<StatementCase>
{
};

TEST_P(UpdateManagerMismatchedStatement, DescriptionThatIsNotWhatWasSignedIsRefused)
{
    const StatementCase& c = GetParam();
    // The description itself is consistent in each case: the bytes of release 9.9 with their own
    // size and checksum. Only the signed statement is out of step.
    PublishDescription(c.version, c.fileName, release99, Signed(c.statement(release99)));
    Examine();
    ASSERT_EQ(Status(), ProductStatus::UpdateNeeded);

    EXPECT_EQ(DownloadToTheEnd(), ProductStatus::DownloadError);
    EXPECT_EQ(FailureReason(), c.reason(release99));
    // Decided from the statement, before the installer was asked for.
    EXPECT_EQ(server.RequestCount(std::string("/files/") + c.fileName), 0u);
}

// Each case changes one field of the statement and keeps the rest equal to the description, so
// each message can be traced to one check.
INSTANTIATE_TEST_SUITE_P(
    Fields, UpdateManagerMismatchedStatement,
    ::testing::Values(
        // The description names A; the maker signed these bytes as B's release.
        StatementCase{"AnotherProduct", "9.9", "Setup_9.9.zip",
                      [](const std::string& bytes) { return StatementOf("B", "9.9", "Setup_9.9.zip", bytes); },
                      [](const std::string&) {
                          return "the release signature of Setup_9.9.zip is for product \"B\", not \"A\"";
                      }},
        StatementCase{"AnotherFileName", "9.9", "Setup_9.9.zip",
                      [](const std::string& bytes) { return StatementOf("A", "9.9", "Other_9.9.zip", bytes); },
                      [](const std::string&) {
                          return "the release signature of Setup_9.9.zip is for file \"Other_9.9.zip\", not "
                                 "\"Setup_9.9.zip\"";
                      }},
        StatementCase{"AnotherSize", "9.9", "Setup_9.9.zip",
                      [](const std::string& bytes) {
                          ReleaseStatement statement = StatementOf("A", "9.9", "Setup_9.9.zip", bytes);
                          // Changed before Signed() is called, so the signature covers the altered
                          // size and is itself valid. A 200-byte file would be signed as 210
                          // bytes, and the reason names both numbers.
                          statement.size += 10;
                          return statement;
                      },
                      // The statement bounds the download: the description's size must be the signed one.
                      [](const std::string& bytes) {
                          return "the description gives " + std::to_string(bytes.size()) +
                                 " bytes for Setup_9.9.zip, its signed statement " + std::to_string(bytes.size() + 10) +
                                 " bytes";
                      }},
        StatementCase{"AComponentOfTheRelease", "9.9", "Setup_9.9.zip",
                      [](const std::string& bytes) { return StatementOf("A", "9.9", "Setup_9.9.zip", bytes, "core"); },
                      [](const std::string&) {
                          // Product, version, file and bytes all match here; naming a component is
                          // enough to stop the statement from standing for the product's
                          // installer.
                          return "the release signature of Setup_9.9.zip is for component \"core\", not the "
                                 "product's installer";
                      }}),
    [](const ::testing::TestParamInfo<StatementCase>& info) { return info.param.name; });

} // namespace
