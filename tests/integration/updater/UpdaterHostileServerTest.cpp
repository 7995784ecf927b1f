// The updater binary against servers that hand out what the maker did not publish: a release
// without its signature, an older signed release, an expired statement, another kind of file,
// an absurd size, a disk that fills. Each run works in folders of the test's own (working
// folder, user cache); the stand-in product records how it was relaunched.
#include "UpdaterRunFixture.h"

#include "LoopbackHttpServer.h"
#include "SmallFileSystem.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace
{

using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;
using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::ReleaseDescriptionBuilder;
using Velmora::Test::Reply;
using Velmora::Test::SmallFileSystem;

// ServeRelease answers on this route, and InstallerRequests counts every request whose target
// differs from it.
const std::string descriptionRoute = "/api/resources/soft/prod/mac/latest";
// A failed run without a product ends in one line: this prefix, the reason, then failedLineEnd.
// The test checks both ends and looks for the row's reason in the line.
const std::string failedLinePrefix = "velmora-updater: the download of prod failed: ";
const std::string failedLineEnd = "; no product command line to start";

// Room an ordinary user may still write, in bytes: f_bavail leaves out the blocks reserved for
// root. A failed call counts as 0, so the check for freed space fails then instead of passing
// unnoticed.
std::uint64_t FreeBytes(const fs::path& path)
{
    // The struct keyword is needed: a function of the same name hides the type.
    struct statvfs space
    {
    };
    if (::statvfs(path.c_str(), &space) != 0)
        return 0;
    // Widened before the multiplication, so the product is computed in 64 bits whatever the width
    // of the system's types.
    return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
}

// A missing file counts as 0 bytes, like an empty one, so the caller accepts either as "nothing
// kept". The error_code overload keeps a missing file from throwing.
std::uint64_t BytesOnDisk(const fs::path& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Declared ahead because the two types need each other: a row's functions take the fixture by
// reference, and the fixture derives from a template over the row type.
class UpdaterHostileServerTest;

// One row of the table, filled by position in the order of the fields, so a new field belongs at
// the end or every row must change. The first run is judged by reason and installerRequests; the
// second, with a product, only by whether reason is empty.
struct HostileCase
{
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    // Sets up what the server answers (and anything done before the run).
    std::function<void(UpdaterHostileServerTest&)> serve;
    // Part of the reason on the exit line; empty: the release installs.
    std::string reason;
    // What the row shows holds only where signatures are required.
    bool needsRequiredSignatures;
    // Requests for anything but the description the server sees in the first run.
    std::size_t installerRequests;
    // The working folder on a file system of this many bytes (needs root to mount); 0: none.
    std::uint64_t smallDisk = 0;
    // Runs while the first run is under way.
    std::function<void(UpdaterHostileServerTest&)> meanwhile;
};

// GoogleTest finds this by argument lookup and prints the row's name; otherwise it would dump the
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const HostileCase& c)
{
    return out << c.name;
}

// Holds the server, the folders and the way to run the updater for one row. The members are public
// because the rows' lambdas and InstallThenOfferOlder, which are not members, set up releases and
// start runs through them. Folders and cache last for the whole test, so a later run sees what an
// earlier one left.
class UpdaterHostileServerTest : public ::testing::TestWithParam<HostileCase>
{
public:
    void SetUp() override
    {
        if (std::string(VELMORA_DEV_SIGNING_KEY).empty())
            GTEST_SKIP() << "built with the maker's keys: the test cannot sign";
        // A writable array, since mkdtemp puts the generated name in place of the X's.
        char pattern[] = "/tmp/velmora-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        for (const char* folder : {"services", "helper-tools", "cache"})
            fs::create_directories(directory / folder);
        // Only named here, not created. UseSmallDisk may still move it, so it has to be settled
        // before the first run.
        workingFolder = directory / "work";
    }

    void TearDown() override
    {
        // The mount point lies below directory, and a folder that is still a mount point cannot be
        // removed, so the file system goes first.
        smallDisk.reset();
        // Still empty when SetUp skipped or could not make the folder; GoogleTest calls TearDown
        // then too.
        if (!directory.empty())
            fs::remove_all(directory);
    }

    // The working folder on a file system of its own; false (skipped) when it cannot be mounted.
    bool UseSmallDisk(std::uint64_t bytes)
    {
        if (::geteuid() != 0)
            return false;
        fs::create_directories(directory / "small");
        smallDisk = std::make_unique<SmallFileSystem>(bytes, (directory / "small").string());
        if (!smallDisk->Mounted())
            return false;
        // Changed only once the mount is there. The working folder is one level below the mount
        // point, so other files, such as the filler of the full disk row, can lie beside it on the
        // same file system.
        workingFolder = directory / "small" / "work";
        return true;
    }

    // Release version of prod as the maker publishes it: a zip holding readme.txt, signed.
    ReleaseDescriptionBuilder Signed(const std::string& version, const std::string& zip,
                                     const std::string& permalinkPath = "", const std::string& expires = "")
    {
        // Size, MD5 and signature all describe zip. Rows call Set or Without on the returned
        // builder to make the description disagree with what was signed. An empty permalinkPath
        // gives the usual route, "/files/Product_2.0.zip" for version 2.0.
        return ReleaseDescriptionBuilder("prod")
            .Set(Schema::Version, version)
            .Set(Schema::Permalink,
                 server.Url(permalinkPath.empty() ? "/files/" + InstallerName(version) : permalinkPath))
            .Set(Schema::Size, zip.size())
            .Set(Schema::Checksum, Md5(zip))
            .SignFor(zip, expires);
    }

    static std::string InstallerName(const std::string& version) { return "Product_" + version + ".zip"; }
    // The text starts with "release " and the version, and the padding follows it, so an installed
    // file can be recognised by its beginning whatever its length. Versions of equal length give
    // texts of equal length.
    static std::string Zip(const std::string& version, std::size_t padding = 0)
    {
        return StoredZip("readme.txt", "release " + version + std::string(padding, '.'));
    }

    void ServeRelease(const ReleaseDescriptionBuilder& release)
    {
        // Called again, it offers another release on the same route; the row with the older
        // release relies on that.
        server.Serve(descriptionRoute, Reply::Ok(ReleaseDescriptionBuilder::Answer({release})));
    }

    std::map<std::string, std::string> Environment() const
    {
        return {{"VELMORA_TEST_RECORD", (directory / "record.txt").string()},
                {"VELMORA_SERVICE_DIR", (directory / "services").string()},
                {"VELMORA_HELPER_TOOLS_DIR", (directory / "helper-tools").string()},
                {"VELMORA_TOOL_DIR", VELMORA_BUNDLE_TOOLS_DIR},
                {"VELMORA_WORKING_DIR", workingFolder.string()},
                {"XDG_CACHE_HOME", (directory / "cache").string()},
                // The user's cache is the test's own: the installed version is kept there.
                {"VELMORA_NO_SEED", ""}};
    }

    std::vector<std::string> Arguments(bool withProduct) const
    {
        std::vector<std::string> arguments{"--product-sku", "prod", "--server", server.BaseUrl()};
        if (withProduct)
            arguments.insert(arguments.end(), {"--", VELMORA_TEST_PRODUCT_PATH, "x"});
        return arguments;
    }

    // Starts the updater, calls meanwhile on the test's own thread while the updater runs, then
    // waits for the end. That lets a row hold a download at the server, change something and let
    // it go on. Start is checked with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    ChildResult Run(bool withProduct, const std::function<void(UpdaterHostileServerTest&)>& meanwhile = {})
    {
        // A record left by an earlier run would otherwise pass for a relaunch by this one.
        fs::remove(directory / "record.txt");
        ChildProcess updater;
        EXPECT_TRUE(updater.Start(VELMORA_UPDATER_PATH, Arguments(withProduct), Environment()));
        if (meanwhile)
            meanwhile(*this);
        ChildResult result = updater.Wait(runTimeoutSeconds);
        EXPECT_TRUE(result.finished) << "the updater did not end";
        return result;
    }

    std::vector<std::string> RelaunchedWith() const { return Lines(ReadFile(directory / "record.txt")); }

    // Counts since the server began, over every run of the test, so callers compare it with an
    // earlier count.
    std::size_t InstallerRequests() const
    {
        std::size_t count = 0;
        for (const auto& request : server.Requests())
            count += request.target != descriptionRoute ? 1 : 0;
        return count;
    }

    fs::path directory;
    fs::path workingFolder;
    // Null unless the row asks for a small disk; the test body uses that to decide whether to
    // check the free space.
    std::unique_ptr<SmallFileSystem> smallDisk;
    LoopbackHttpServer server;
};

// Installs signed 2.0 (so this user's cache remembers it), then offers signed 1.0 as the latest.
void InstallThenOfferOlder(UpdaterHostileServerTest& t)
{
    const std::string newer = UpdaterHostileServerTest::Zip("2.0");
    t.server.Serve("/files/Product_2.0.zip", Reply::Ok(newer));
    t.ServeRelease(t.Signed("2.0", newer));
    // Needs the same cache folder as the later runs, which Environment gives to each of them: the
    // refusal of 1.0 rests on what this run leaves there.
    const ChildResult installed = t.Run(true);
    ASSERT_EQ(installed.exitStatus, 0) << installed.err;
    ASSERT_EQ(ReadFile(t.workingFolder / "readme.txt"), "release 2.0");
    // Removed so that a readme.txt found after the next run can only come from that run. The
    // caller puts the older release on the server.
    fs::remove(t.workingFolder / "readme.txt");
}

// 3 MiB, chosen against the two small disks: more than the 2 MiB one can hold, so that download is
// not begun, but less than the 5 MiB one, so that download starts and runs out of room midway.
const std::size_t largeZipPadding = 3 * 1024 * 1024;

TEST_P(UpdaterHostileServerTest, RefusesWhatTheMakerDidNotPublish)
{
    const HostileCase& c = GetParam();
    if (c.needsRequiredSignatures && !VELMORA_REQUIRE_SIGNATURES)
        GTEST_SKIP() << "this build accepts unsigned releases (VELMORA_REQUIRE_SIGNATURES=OFF)";
    // Before serve, which may already run the updater and so use the working folder.
    if (c.smallDisk != 0 && !UseSmallDisk(c.smallDisk))
        GTEST_SKIP() << "mounting a small file system for the working folder needs root";
    // A failed ASSERT inside the row's function only leaves that function; this wrapper ends the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(c.serve(*this));
    // Taken after serve, so the download of 2.0 made by InstallThenOfferOlder is not counted
    // against the refused run.
    const std::size_t requestsBefore = InstallerRequests();

    // Without a product to start, the reason is the exit line.
    const ChildResult ended = Run(false, c.meanwhile);
    // Zero means the release was refused on its description alone, before the file was asked for.
    EXPECT_EQ(InstallerRequests() - requestsBefore, c.installerRequests) << ended.err;
    if (c.reason.empty())
    {
        EXPECT_EQ(ended.exitStatus, 0) << ended.err;
        EXPECT_EQ(ended.err, "");
        // rfind from position 0 tests for a prefix, so padded archives would match too.
        EXPECT_EQ(ReadFile(workingFolder / "readme.txt").rfind("release 2.0", 0), 0u);
    }
    else
    {
        EXPECT_EQ(ended.exitStatus, 1) << ended.err;
        const std::vector<std::string> lines = Lines(ended.err);
        ASSERT_EQ(lines.size(), 1u) << ended.err;
        RecordProperty("exit_line", lines[0]);
        EXPECT_EQ(lines[0].rfind(failedLinePrefix, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        // The min keeps the start from wrapping below zero: a line shorter than the expected end
        // is compared whole and fails the check, where substr would otherwise throw.
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), failedLineEnd.size())), failedLineEnd);
        // Nothing installed, and no bytes of the refused file kept.
        EXPECT_FALSE(fs::exists(workingFolder / "readme.txt"));
        // Both names, since one row refuses 1.0 after 2.0 was installed: the archive of that
        // earlier install must not remain either.
        for (const char* version : {"1.0", "2.0"})
            EXPECT_EQ(BytesOnDisk(workingFolder / InstallerName(version)), 0u) << version;
    }

    // With a product, it is started again: as it was when the update failed.
    const ChildResult relaunched = Run(true);
    // Status 0 even for a refused release, because the product was started.
    EXPECT_EQ(relaunched.exitStatus, 0) << relaunched.err;
    std::vector<std::string> expected = {"\"" + std::string(VELMORA_TEST_PRODUCT_PATH) + "\"", "\"x\""};
    // The extra argument is expected only after a failed update; after an install the command line
    // comes back unchanged.
    if (!c.reason.empty())
        expected.push_back("--disable-auto-update");
    EXPECT_EQ(RelaunchedWith(), expected) << relaunched.err;
    if (!c.reason.empty())
    {
        EXPECT_FALSE(fs::exists(workingFolder / "readme.txt"));
    }
    // What the refused or removed download took is free again.
    if (smallDisk)
    {
        // The filler is still there and left 256 KiB beside the partial download, so with that
        // download removed at least this much must be free.
        EXPECT_GE(FreeBytes(workingFolder), 256u * 1024) << "the disk stays full";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, UpdaterHostileServerTest,
    ::testing::Values(
        HostileCase{"signatureRemovedAndAnotherZipServed",
                    [](UpdaterHostileServerTest& t) {
                        const std::string genuine = UpdaterHostileServerTest::Zip("2.0");
                        const std::string other = UpdaterHostileServerTest::Zip("6.6");
                        // With equal sizes the served file fits the size in the description, and
                        // the missing signature is the only thing left to refuse.
                        ASSERT_EQ(genuine.size(), other.size());
                        t.server.Serve("/files/Product_2.0.zip", Reply::Ok(other));
                        // Size and MD5 are the served file's; the signature is gone.
                        t.ServeRelease(
                            t.Signed("2.0", genuine).Without(Schema::Signature).Set(Schema::Checksum, Md5(other)));
                    },
                    "no signature was published for Product_2.0.zip",
                    true,
                    0,
                    0,
                    {}},
        HostileCase{"olderSignedReleaseAfterANewerOne",
                    [](UpdaterHostileServerTest& t) {
                        ASSERT_NO_FATAL_FAILURE(InstallThenOfferOlder(t));
                        const std::string older = UpdaterHostileServerTest::Zip("1.0");
                        t.server.Serve("/files/Product_1.0.zip", Reply::Ok(older));
                        t.ServeRelease(t.Signed("1.0", older));
                    },
                    "release 1.0 of prod is older than 2.0, the version last installed",
                    false,
                    0,
                    0,
                    {}},
        HostileCase{"expiredStatement",
                    [](UpdaterHostileServerTest& t) {
                        const std::string zip = UpdaterHostileServerTest::Zip("2.0");
                        t.server.Serve("/files/Product_2.0.zip", Reply::Ok(zip));
                        // The statement is signed properly and matches the file; only its end date
                        // has passed.
                        t.ServeRelease(t.Signed("2.0", zip, "", "2020-01-01T00:00:00Z"));
                    },
                    "the signed statement of Product_2.0.zip expired on 2020-01-01T00:00:00Z",
                    false,
                    0,
                    0,
                    {}},
        HostileCase{"permalinkWithATokenInItsQuery",
                    [](UpdaterHostileServerTest& t) {
                        const std::string zip = UpdaterHostileServerTest::Zip("2.0");
                        t.server.Serve("/files/Product_2.0.zip", Reply::Ok(zip));
                        // The query holds an escaped slash and an extra parameter, yet the release
                        // must install: the installer's name has to come from the path alone.
                        t.ServeRelease(t.Signed("2.0", zip, "/files/Product_2.0.zip?token=a%2Fb&expires=99"));
                    },
                    "",
                    false,
                    1,
                    0,
                    {}},
        // A permalink that names no kind is signed as it is; the answer names the kind.
        HostileCase{"signedNameWithoutAKind",
                    [](UpdaterHostileServerTest& t) {
                        const std::string zip = UpdaterHostileServerTest::Zip("2.0");
                        Reply reply = Reply::Ok(zip);
                        reply.headers = {{"Content-Disposition", "attachment; filename=Product_2.0.zip"}};
                        t.server.Serve("/download/latest", reply);
                        t.ServeRelease(t.Signed("2.0", zip, "/download/latest"));
                    },
                    "",
                    false,
                    1,
                    0,
                    {}},
        HostileCase{"contentDispositionOfADiskImage",
                    [](UpdaterHostileServerTest& t) {
                        const std::string zip = UpdaterHostileServerTest::Zip("2.0");
                        Reply reply = Reply::Ok(zip);
                        // The header arrives only with the answer to the download, so one request
                        // is expected here, unlike the rows refused on the description.
                        reply.headers = {{"Content-Disposition", "attachment; filename=Product_2.0.dmg"}};
                        t.server.Serve("/files/Product_2.0.zip", reply);
                        t.ServeRelease(t.Signed("2.0", zip));
                    },
                    "the server's answer names the installer a .dmg file, but the release is signed as "
                    "Product_2.0.zip",
                    false,
                    1,
                    0,
                    {}},
        HostileCase{"contentDispositionOfAPackage",
                    [](UpdaterHostileServerTest& t) {
                        const std::string zip = UpdaterHostileServerTest::Zip("2.0");
                        Reply reply = Reply::Ok(zip);
                        // The file name is in quotes here and bare in the disk image row, so both
                        // forms of the header are covered.
                        reply.headers = {{"Content-Disposition", "attachment; filename=\"Product_2.0.pkg\""}};
                        t.server.Serve("/files/Product_2.0.zip", reply);
                        t.ServeRelease(t.Signed("2.0", zip));
                    },
                    "names the installer a .pkg file",
                    false,
                    1,
                    0,
                    {}},
        HostileCase{"sizeRaisedTo50GBWithZerosStreamed",
                    [](UpdaterHostileServerTest& t) {
                        const std::string zip = UpdaterHostileServerTest::Zip("2.0");
                        // 50 * 1024 * 1024 * 1024 = 53687091200, the number expected in the
                        // reason. The ull suffix keeps the product from overflowing an int.
                        const std::uint64_t raised = 50ull * 1024 * 1024 * 1024;
                        Reply zeros = Reply::Ok(std::string(1024 * 1024, '\0'));
                        // 53687091200 / 1048576 = 51200 repeats of a 1 MiB body, so the test need
                        // not hold 50 GB in memory.
                        zeros.repeat = static_cast<std::size_t>(raised / zeros.body.size());
                        t.server.Serve("/files/Product_2.0.zip", zeros);
                        // Set after Signed, so the signed statement keeps the real size of zip.
                        // The MD5 is dropped because it belongs to zip and not to the zeros.
                        t.ServeRelease(t.Signed("2.0", zip).Set(Schema::Size, raised).Without(Schema::Checksum));
                    },
                    "the description gives 53687091200 bytes for Product_2.0.zip, its signed statement",
                    false,
                    0,
                    0,
                    {}},
        HostileCase{"installerLargerThanTheFreeSpace",
                    [](UpdaterHostileServerTest& t) {
                        const std::string zip = UpdaterHostileServerTest::Zip("2.0", largeZipPadding);
                        t.server.Serve("/files/Product_2.0.zip", Reply::Ok(zip));
                        t.ServeRelease(t.Signed("2.0", zip));
                    },
                    "not enough free space in ",
                    false,
                    0,
                    2 * 1024 * 1024,
                    {}},
        HostileCase{"diskFillsDuringTheDownload",
                    [](UpdaterHostileServerTest& t) {
                        const std::string zip = UpdaterHostileServerTest::Zip("2.0", largeZipPadding);
                        Reply reply = Reply::Ok(zip);
                        reply.cut = Reply::Cut::Stall;
                        // The server stops after 1 MiB of a little over 3 MiB, leaving about 2 MiB
                        // still to come when the disk is filled.
                        reply.cutAfter = 1024 * 1024;
                        // Only one answer is held: the second run has no meanwhile function to let
                        // a download go on.
                        reply.cutCount = 1;
                        t.server.Serve("/files/Product_2.0.zip", reply);
                        t.ServeRelease(t.Signed("2.0", zip));
                    },
                    "the partial download was removed", false, 1, 5 * 1024 * 1024,
                    [](UpdaterHostileServerTest& t) {
                        // The disk may be filled only once the download is under way. Any earlier,
                        // the updater could find too little room at the start and refuse without a
                        // request, which is another row's case.
                        ASSERT_TRUE(t.server.WaitForStall());
                        // Another program takes all but a little of the room while the download waits.
                        const std::uint64_t free = FreeBytes(t.directory / "small");
                        const std::uint64_t leave = 256 * 1024;
                        // The stream is a temporary, closed at the end of this statement, so the
                        // filler is written out before the download goes on. With 4 MiB free it
                        // takes 3.75 MiB; with no more than 256 KiB free it stays empty instead of
                        // wrapping to a huge size.
                        std::ofstream(t.directory / "small" / "filler", std::ios::binary)
                            << std::string(free > leave ? free - leave : 0, 'f');
                        t.server.ReleaseStalls();
                    }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

} // namespace
