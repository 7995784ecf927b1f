// Signed releases through the updater binary, published with the publish tool and the build's
// development key: the signature names the release it is for, so a server that offers an old
// release's file and signature under a newer version gets the download refused.
#include "UpdaterRunFixture.h"

namespace
{

class UpdaterSignatureTest : public UpdaterRunTest
{
protected:
    void SetUp() override
    {
        if (std::string(VELMORA_DEV_SIGNING_KEY).empty())
            GTEST_SKIP() << "built with the maker's keys: the tests cannot sign";
        UpdaterRunTest::SetUp();
    }

    // Publishes a zip holding readme.txt ("release VERSION") as Product_VERSION.zip, signed.
    void PublishSigned(const std::string& version)
    {
        const fs::path zip = directory / ("Product_" + version + ".zip");
        std::ofstream(zip, std::ios::binary) << StoredZip("readme.txt", "release " + version);
        ChildProcess publish;
        ASSERT_TRUE(publish.Start(VELMORA_PUBLISH_PATH,
                                  {"--root", (directory / "root").string(), "--sku", "prod", "--version", version,
                                   "--file", zip.string(), "--signing-key", VELMORA_DEV_SIGNING_KEY}));
        const ChildResult result = publish.Wait(runTimeoutSeconds);
        ASSERT_TRUE(result.finished && result.exitStatus == 0) << result.out << result.err;
    }

    // What a hostile server or mirror does: the description names another version, the rest
    // (permalink, size, checksum, signature) stays that of the release published.
    void RenameVersion(const std::string& from, const std::string& to)
    {
        const fs::path path = directory / "root" / "releases" / "prod.json";
        std::string text = ReadFile(path);
        const std::string field = "\"version\": \"" + from + "\"";
        const auto at = text.find(field);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, field.size(), "\"version\": \"" + to + "\"");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
};

TEST_F(UpdaterSignatureTest, SignedReleaseIsInstalled)
{
    ASSERT_NO_FATAL_FAILURE(PublishSigned("2.0"));
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(ReadFile(working / "readme.txt"), "release 2.0");
}

TEST_F(UpdaterSignatureTest, OldReleaseOfferedAsANewerVersionIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(PublishSigned("1.0"));
    ASSERT_NO_FATAL_FAILURE(RenameVersion("1.0", "9.9"));
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl});
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    const std::vector<std::string> lines = Lines(result.err);
    // Refused before the installer is asked for.
    const std::string reason = "velmora-updater: the download of prod failed: the release signature of "
                               "Product_1.0.zip is for version \"1.0\", not \"9.9\"; no product "
                               "command line to start";
    EXPECT_NE(std::find(lines.begin(), lines.end(), reason), lines.end()) << result.err;
    EXPECT_FALSE(fs::exists(working / "readme.txt"));
    EXPECT_EQ(CountOccurrences(ServerLog(), "GET /files/"), 0) << ServerLog();
}

TEST_F(UpdaterSignatureTest, RefusedReleaseRelaunchesTheProductAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(PublishSigned("1.0"));
    ASSERT_NO_FATAL_FAILURE(RenameVersion("1.0", "9.9"));
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product(), "x"});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product()), "\"x\"", "--disable-auto-update"};
    EXPECT_EQ(RelaunchedWith(), expected);
    EXPECT_FALSE(fs::exists(working / "readme.txt"));
}

} // namespace
