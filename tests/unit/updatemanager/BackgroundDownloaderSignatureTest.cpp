// The downloader's signature check: a published signature must verify against the trusted
// release keys and its statement name the product, version and file name of this download before
// the file is asked for; after size and MD5, the statement's size and SHA-256 must be those of
// the bytes received. A failure ends the download like a bad checksum.
#include "BackgroundDownloaderFixture.h"
#include "SigningTestHelpers.h"

#include <boost/filesystem.hpp>

#include <functional>
#include <ostream>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;
using SigningTest::ReleaseKeyPair;
using SigningTest::ReleaseStatement;
using SigningTest::StatementOf;

namespace
{

// Namespace DownloaderTest is not opened in these tests, so this does not clash with the shared
// fixture's constant of the same name.
constexpr std::size_t FileSize = 150000;

// Fixture for one signed release served at /Setup.dmg. Its defaults agree with each other in URL,
// bytes, MD5, size, product, version and keys, so a test changes one thing and knows what caused
// the outcome.
class BackgroundDownloaderSignatureTest : public ::testing::Test
{
protected:
    BackgroundDownloaderSignatureTest() : body(PatternBytes(FileSize)) { server.Serve("/Setup.dmg", Reply::Ok(body)); }

    // What the maker states of the release: version 2.0 of product A is Setup.dmg, these bytes.
    ReleaseStatement Release() const { return StatementOf("A", "2.0", "Setup.dmg", body); }

    // A release of A 2.0 whose MD5 matches: only the signature can fail it.
    BackgroundDownloader::Data DataFor(const std::string& signature)
    {
        // sku and version are what the signed statement gets compared with, so they have to match
        // those in Release().
        BackgroundDownloader::Data data;
        data.url = server.Url("/Setup.dmg");
        data.path = directory / "Setup.dmg";
        data.checksum = Md5Hex(body);
        data.size = static_cast<std::int64_t>(FileSize);
        data.signature = signature;
        data.sku = "A";
        data.version = "2.0";
        data.trustedKeys = maker.Trusted();
        // Pinned so that the outcome does not depend on the build option; the cases that need a
        // signature to be mandatory switch it on themselves.
        data.requireSignature = false;
        return data;
    }

    // The state once the task has left Idle/Running and been stopped.
    DownloadState WaitForEnd()
    {
        // Qualified because this member hides the free function of the same name. The state is
        // read again after the stop, so the tests also rely on a finished or failed download
        // keeping its state when stopped.
        DownloaderTest::WaitForEnd(downloader);
        downloader.StopDownload(StopMode::WaitUntilEnded);
        return downloader.GetState();
    }

    DownloadState Download(const BackgroundDownloader::Data& data)
    {
        downloader.StartDownload(data, DownloadScope::SingleFile);
        return WaitForEnd();
    }

    // Members are destroyed in reverse order: the downloader goes first, while the server, the
    // directory and the log capture it may still be using exist.
    const std::string body;
    ReleaseKeyPair maker;
    ReleaseKeyPair stranger;
    LogCapture log;
    TemporaryDirectory directory;
    LoopbackHttpServer server;
    BackgroundDownloader downloader;
};

TEST_F(BackgroundDownloaderSignatureTest, RequirementDefaultsToTheBuildOption)
{
    // Looks at a default-constructed Data, since DataFor overrides this field. The comparison with
    // 0 turns the macro into a bool.
    EXPECT_EQ(BackgroundDownloader::Data().requireSignature, VELMORA_REQUIRE_SIGNATURES != 0);
}

// How the signature of a case is made; SignatureFor turns each value into the published string.
enum class Signed
{
    No,
    ByMaker,
    ByMakerOverOtherBytes,
    ByMakerOverTheFileAlone, // the earlier form, which names nothing
    ByStranger,
    Malformed,
};

// Which keys the downloader is given. NoKeys is a null pointer and EmptyKeys a set with nothing in
// it; both must refuse a signed release with the same reason.
enum class Trust
{
    Maker,
    StrangerThenMaker, // a maker rolling its key over ships both
    Stranger,
    NoKeys,
    EmptyKeys,
};

// One row of the signature table. expected also drives the log checks: any state but Finished
// counts as a failure there.
struct SignatureCase
{
    const char* name;
    Signed signature;
    Trust trust;
    bool required;
    DownloadState expected;
    // Refused from the statement alone: the file is never asked for.
    bool beforeRequest;
    // Part of the log or of the failure reason that says why; nullptr: none beyond the outcome.
    const char* reason;
};

// Shows the case by name in test output rather than as raw bytes.
void PrintTo(const SignatureCase& c, std::ostream* out)
{
    *out << c.name;
}

class BackgroundDownloaderSignatureCaseTest : public BackgroundDownloaderSignatureTest,
                                              public ::testing::WithParamInterface<SignatureCase>
{
protected:
    // Yields the string to publish for a case. Only ByMaker gives a signature that the maker's key
    // verifies and whose statement fits the served bytes.
    std::string SignatureFor(Signed how) const
    {
        switch (how)
        {
        case Signed::No:
            return std::string();
        case Signed::ByMaker:
            return maker.Sign(Release());
        case Signed::ByMakerOverOtherBytes:
            // Same length but another pattern: the size in the statement still fits the
            // description, so the mismatch shows only once the SHA-256 of the received bytes is
            // known.
            return maker.Sign(StatementOf("A", "2.0", "Setup.dmg", PatternBytes(FileSize, 2)));
        case Signed::ByMakerOverTheFileAlone:
            return maker.SignBytesOnly(body);
        case Signed::ByStranger:
            return stranger.Sign(Release());
        case Signed::Malformed:
            // Contains no dot, so it cannot be split into a statement and a signature.
            return "bm90IGEgc2lnbmF0dXJl";
        }
        // Every enumerator returns above; this covers a value outside the enumeration, where
        // running off the end would be undefined behaviour.
        return std::string();
    }

    std::shared_ptr<const Velmora::Signing::TrustedKeys> KeysFor(Trust trust) const
    {
        switch (trust)
        {
        case Trust::Maker:
            return maker.Trusted();
        case Trust::StrangerThenMaker:
            // The stranger's key comes first, so verification succeeds only if it goes on to the
            // second key after the first one fails.
            return ReleaseKeyPair::TrustedFromPem(stranger.PublicPem() + maker.PublicPem());
        case Trust::Stranger:
            return stranger.Trusted();
        case Trust::NoKeys:
            return nullptr;
        case Trust::EmptyKeys:
            return std::make_shared<const Velmora::Signing::TrustedKeys>();
        }
        return nullptr;
    }
};

// Runs one row of the table. The MD5 and size in the description are right in each row, so a
// failure can come only from the signature, the keys or the requirement.
TEST_P(BackgroundDownloaderSignatureCaseTest, SignatureDecidesLikeTheChecksum)
{
    const SignatureCase& c = GetParam();
    auto data = DataFor(SignatureFor(c.signature));
    data.trustedKeys = KeysFor(c.trust);
    data.requireSignature = c.required;

    EXPECT_EQ(Download(data), c.expected);
    const bool failed = c.expected != DownloadState::Finished;
    // A refusal before the request must leave no trace: no request at the server and no file at
    // the destination, only the log line.
    if (c.beforeRequest)
    {
        EXPECT_EQ(server.RequestCount("/Setup.dmg"), 0u);
        EXPECT_FALSE(boost::filesystem::exists(data.path));
        EXPECT_TRUE(log.Contains("Not downloading " + data.path + ": ")) << log.Text();
    }
    else
    {
        // Every check ran on the whole file: the MD5 is kept whatever the signature says.
        EXPECT_EQ(ReadFile(data.path), body);
        EXPECT_EQ(downloader.GetChecksum(), Md5Hex(body));
        // Must be logged exactly when the download failed. The newline in the pattern requires the
        // line to end right after the path.
        EXPECT_EQ(log.Contains("Bad signature for " + data.path + "\n"), failed) << log.Text();
    }
    EXPECT_FALSE(log.Contains("Bad checksum for "));
    // An unsigned release that is let through finishes too, but must not be reported as verified.
    EXPECT_EQ(log.Contains("Signature verified for " + data.path), c.signature != Signed::No && !failed);
    if (c.reason)
    {
        // Either place will do, because the unsigned releases that finish have their "No signature
        // for " message in the log and not as a failure.
        EXPECT_TRUE(log.Contains(c.reason) || downloader.GetFailureReason().find(c.reason) != std::string::npos)
            << downloader.GetFailureReason() << "\n"
            << log.Text();
    }
}

// SignatureOverOtherBytes is the only failing row with beforeRequest false: its statement and key
// are good, and the wrong digest can be noticed only after the transfer. The rows without a
// signature differ in required alone when the maker's key is trusted: false finishes, true refuses
// before any request.
INSTANTIATE_TEST_SUITE_P(
    Releases, BackgroundDownloaderSignatureCaseTest,
    ::testing::Values(SignatureCase{"SignedByTheMaker", Signed::ByMaker, Trust::Maker, false, DownloadState::Finished,
                                    false, nullptr},
                      SignatureCase{"SignedAndRequired", Signed::ByMaker, Trust::Maker, true, DownloadState::Finished,
                                    false, nullptr},
                      SignatureCase{"SignedWithTheSecondOfTwoKeys", Signed::ByMaker, Trust::StrangerThenMaker, false,
                                    DownloadState::Finished, false, nullptr},
                      SignatureCase{"SignatureOverOtherBytes", Signed::ByMakerOverOtherBytes, Trust::Maker, false,
                                    DownloadState::Error, false, "is for other bytes (SHA-256 "},
                      SignatureCase{"SignatureOverTheFileAlone", Signed::ByMakerOverTheFileAlone, Trust::Maker, false,
                                    DownloadState::Error, true, "the published signature of Setup.dmg is malformed: "},
                      SignatureCase{"SignedByAnotherKey", Signed::ByStranger, Trust::Maker, false, DownloadState::Error,
                                    true, "bad signature for Setup.dmg: "},
                      SignatureCase{"SignedButOnlyAnotherKeyTrusted", Signed::ByMaker, Trust::Stranger, false,
                                    DownloadState::Error, true, "bad signature for Setup.dmg: "},
                      SignatureCase{"MalformedSignature", Signed::Malformed, Trust::Maker, false, DownloadState::Error,
                                    true, "the published signature of Setup.dmg is malformed: "},
                      SignatureCase{"SignedWithoutKeys", Signed::ByMaker, Trust::NoKeys, false, DownloadState::Error,
                                    true, "no trusted release keys to verify Setup.dmg"},
                      SignatureCase{"SignedWithAnEmptyKeySet", Signed::ByMaker, Trust::EmptyKeys, false,
                                    DownloadState::Error, true, "no trusted release keys to verify Setup.dmg"},
                      SignatureCase{"UnsignedWhenNotRequired", Signed::No, Trust::Maker, false, DownloadState::Finished,
                                    false, "No signature for "},
                      SignatureCase{"UnsignedWithoutKeysWhenNotRequired", Signed::No, Trust::NoKeys, false,
                                    DownloadState::Finished, false, "No signature for "},
                      SignatureCase{"UnsignedWhenRequired", Signed::No, Trust::Maker, true, DownloadState::Error, true,
                                    "no signature was published for Setup.dmg"}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

// Covers the order of the checks when the checksum is wrong as well: signature and statement come
// before the request, the MD5 after the transfer, and success is logged only after both.
TEST_F(BackgroundDownloaderSignatureTest, ForeignSignatureIsRefusedBeforeTheChecksumCouldBe)
{
    auto data = DataFor(stranger.Sign(Release()));
    // Has the length of an MD5 in hex but is not that of the body, so a transfer that did take
    // place would log a bad checksum.
    data.checksum = std::string(32, '0');
    EXPECT_EQ(Download(data), DownloadState::Error);
    EXPECT_EQ(server.RequestCount("/Setup.dmg"), 0u);
    // Has to be checked before the second download, which uses the same log and does write this
    // message.
    EXPECT_FALSE(log.Contains("Bad checksum for ")) << log.Text();

    // A good signature does not stand in for the checksum: the bytes still fail it.
    auto signedData = DataFor(maker.Sign(Release()));
    signedData.checksum = std::string(32, '0');
    EXPECT_EQ(Download(signedData), DownloadState::Error);
    EXPECT_TRUE(log.Contains("Bad checksum for " + signedData.path));
    // The log holds both downloads by now, so this also shows that a good signature is not
    // announced as verified when the MD5 fails.
    EXPECT_FALSE(log.Contains("Signature verified for ")) << log.Text();
}

// The first transfer breaks off after 100000 bytes and the second resumes. The signed SHA-256
// covers all 150000 bytes, so the digest must take in the kept part as well as the part that
// arrives later.
TEST_F(BackgroundDownloaderSignatureTest, ResumedFileIsVerifiedWhole)
{
    Reply reply = Reply::Ok(body);
    reply.cut = Reply::Cut::Close;
    reply.cutAfter = 100000;
    // Only the first answer is cut; the second one may run to its end.
    reply.cutCount = 1;
    server.Serve("/Setup.dmg", reply);
    const auto data = DataFor(maker.Sign(Release()));
    ASSERT_EQ(Download(data), DownloadState::Resumable);
    EXPECT_EQ(Download(data), DownloadState::Finished);
    // The range starts 32 KiB before the end of the kept bytes: 100000 - 32768 = 67232.
    EXPECT_EQ(server.LastRequest().Header("range"), "bytes=67232-");
    EXPECT_TRUE(log.Contains("Signature verified for " + data.path));
}

// A statement signed by the maker that names something else than this download: each field is
// compared, and the reason says which one differs.
struct StatementCase
{
    const char* name;
    // Applied before signing, so the signature itself stays valid and only the content of the
    // statement can cause the refusal.
    std::function<void(ReleaseStatement&)> change;
    // The complete reason, compared for equality, unlike the reason of a SignatureCase, which is
    // only searched for.
    const char* reason;
};

void PrintTo(const StatementCase& c, std::ostream* out)
{
    *out << c.name;
}

class BackgroundDownloaderStatementTest : public BackgroundDownloaderSignatureTest,
                                          public ::testing::WithParamInterface<StatementCase>
{
};

// Signs an altered statement with the trusted key and expects the refusal before any request, with
// the same reason in the log and from GetFailureReason.
TEST_P(BackgroundDownloaderStatementTest, StatementNamingSomethingElseFailsTheDownload)
{
    ReleaseStatement statement = Release();
    GetParam().change(statement);
    const auto data = DataFor(maker.Sign(statement));

    EXPECT_EQ(Download(data), DownloadState::Error);
    EXPECT_EQ(downloader.GetFailureReason(), GetParam().reason);
    EXPECT_TRUE(log.Contains("Not downloading " + data.path + ": " + GetParam().reason)) << log.Text();
    EXPECT_FALSE(log.Contains("Signature verified for ")) << log.Text();
    // Decided from the statement: the file was never asked for.
    EXPECT_EQ(server.RequestCount("/Setup.dmg"), 0u);
}

// Each row changes one field and leaves the others as Release() sets them. In AnotherSize the
// statement says 150001 while DataFor still gives 150000. Expired uses a fixed moment in the past,
// so it does not depend on when the test runs.
INSTANTIATE_TEST_SUITE_P(
    Fields, BackgroundDownloaderStatementTest,
    ::testing::Values(
        StatementCase{"AnotherProduct", [](ReleaseStatement& s) { s.sku = "B"; },
                      "the release signature of Setup.dmg is for product \"B\", not \"A\""},
        StatementCase{"AnotherVersion", [](ReleaseStatement& s) { s.version = "1.0"; },
                      "the release signature of Setup.dmg is for version \"1.0\", not \"2.0\""},
        StatementCase{"AnotherFileName", [](ReleaseStatement& s) { s.file = "Setup_1.0.dmg"; },
                      "the release signature of Setup.dmg is for file \"Setup_1.0.dmg\", not \"Setup.dmg\""},
        // The statement bounds the download: a description that gives another size is refused.
        StatementCase{"AnotherSize", [](ReleaseStatement& s) { s.size += 1; },
                      "the description gives 150000 bytes for Setup.dmg, its signed statement 150001 bytes"},
        StatementCase{"AComponent", [](ReleaseStatement& s) { s.component = "core"; },
                      "the release signature of Setup.dmg is for component \"core\", not the product's installer"},
        StatementCase{"Expired", [](ReleaseStatement& s) { s.expires = "2020-01-01T00:00:00Z"; },
                      "the signed statement of Setup.dmg expired on 2020-01-01T00:00:00Z; the release must be "
                      "published again"}),
    [](const ::testing::TestParamInfo<StatementCase>& info) { return info.param.name; });

TEST_F(BackgroundDownloaderSignatureTest, StatementOfOtherBytesNamesBothDigests)
{
    // Its size equals that of the served file, so nothing before the transfer can refuse it.
    const ReleaseStatement other = StatementOf("A", "2.0", "Setup.dmg", PatternBytes(FileSize, 2));
    const auto data = DataFor(maker.Sign(other));
    EXPECT_EQ(Download(data), DownloadState::Error);
    // Names the full path, where the refusals made before the request name only Setup.dmg. The
    // digest from the statement comes first, then that of the received bytes.
    EXPECT_EQ(downloader.GetFailureReason(), "the release signature of " + data.path + " is for other bytes (SHA-256 " +
                                                 other.sha256 + ", not " + Release().sha256 + ")");
}

TEST_F(BackgroundDownloaderSignatureTest, SignatureWithoutAChecksumIsStillTakenOverTheWholeFile)
{
    // No MD5 published: the SHA-256 alone is taken while the file comes in.
    auto data = DataFor(maker.Sign(Release()));
    // Without an MD5 the signature has to trigger the hashing by itself.
    data.checksum.clear();
    EXPECT_EQ(Download(data), DownloadState::Finished);
    EXPECT_TRUE(log.Contains("Signature verified for " + data.path)) << log.Text();

    // The first download's file is still at this path, so this one begins with all 150000 bytes on
    // disk; a statement for other bytes must fail it all the same.
    auto wrong = DataFor(maker.Sign(StatementOf("A", "2.0", "Setup.dmg", PatternBytes(FileSize, 2))));
    wrong.checksum.clear();
    EXPECT_EQ(Download(wrong), DownloadState::Error);
}

// Fixture for downloading a list of components, where each entry carries its own signature and
// statement.
class BackgroundDownloaderSignedComponentsTest : public BackgroundDownloaderSignatureTest
{
protected:
    // Three components signed by the maker, except the one given a stranger's signature.
    std::vector<BackgroundDownloader::Data> ThreeComponents(int strangerSigned)
    {
        // strangerSigned is a zero-based index; a value outside 0 to 2, such as -1, leaves all
        // three signed by the maker.
        std::vector<BackgroundDownloader::Data> list;
        for (int i = 0; i < 3; ++i)
        {
            // Sizes of 40000, 41000 and 42000 bytes with different patterns, so no component could
            // pass for another.
            const std::string content = PatternBytes(40000 + 1000 * i, 10 + i);
            const std::string route = "/c" + std::to_string(i) + ".zip";
            server.Serve(route, Reply::Ok(content));
            BackgroundDownloader::Data data;
            data.url = server.Url(route);
            data.path = directory / ("c" + std::to_string(i));
            data.checksum = Md5Hex(content);
            data.size = static_cast<std::int64_t>(content.size());
            data.name = "hash" + std::to_string(i);
            data.sku = "A";
            data.component = "c" + std::to_string(i);
            // For a component the version is its name, here "hash0" to "hash2", and the statement
            // below has to carry the same value.
            data.version = data.name;
            // The statement names the file as the URL does, "c0.zip", while the path on disk is
            // just "c0".
            const ReleaseStatement statement =
                StatementOf("A", data.version, "c" + std::to_string(i) + ".zip", content, data.component);
            data.signature = i == strangerSigned ? stranger.Sign(statement) : maker.Sign(statement);
            data.trustedKeys = maker.Trusted();
            data.requireSignature = true;
            list.push_back(data);
        }
        return list;
    }
};

TEST_F(BackgroundDownloaderSignedComponentsTest, EveryComponentIsVerified)
{
    const auto list = ThreeComponents(-1);
    downloader.StartComponentDownloads(list);
    EXPECT_EQ(WaitForEnd(), DownloadState::Finished);
    // A line for each path is needed, since the Finished state alone would not show that every
    // entry was verified.
    for (const auto& data : list)
        EXPECT_TRUE(log.Contains("Signature verified for " + data.path)) << data.path;
}

TEST_F(BackgroundDownloaderSignedComponentsTest, ComponentWithABadSignatureStopsTheList)
{
    // The middle entry is the bad one, so the test can tell stopping at it from merely skipping
    // it.
    const auto list = ThreeComponents(1);
    downloader.StartComponentDownloads(list);
    EXPECT_EQ(WaitForEnd(), DownloadState::Error);
    // The index stays on the entry that failed.
    EXPECT_EQ(downloader.GetCurrentIndex(), 1);
    EXPECT_TRUE(log.Contains("Not downloading " + list[1].path + ": bad signature for c1"));
    // Two different causes: c1 is refused from its signature before the request, and c2 is never
    // reached because the list ended there.
    EXPECT_EQ(server.RequestCount("/c1.zip"), 0u);
    EXPECT_EQ(server.RequestCount("/c2.zip"), 0u);
}

} // namespace
