// What the engine tells its caller when something ends: every status the install thread hands
// back settles into "install complete" or a failed install, and the reasons that the first
// answer or the working directory give for not updating at all.
#include "EngineTestHelpers.h"

#include "records/DownloadConfirmation.h"
#include "install/InstallThread.h"
#include "LoopbackHttpServer.h"
#include "ReleaseDescriptionBuilder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace
{

using namespace EngineTest;
using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::ReleaseDescriptionBuilder;
using Velmora::Test::Reply;
using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;

// A private working folder and an engine that never asks a server, knowing product A with
// release 1.0 at the given permalink.
struct OfflineEngine
{
    // The server query is switched off before the product is processed, so the address given to
    // the manager is not asked. The release is then written straight into the record, and the
    // second refresh makes the engine work out the installer data from that permalink.
    explicit OfflineEngine(const std::string& permalink)
    {
        MakePrivateDirectory(work);
        manager = std::make_unique<UpdateManager>("", "http://127.0.0.1:9", "mac", work);
        manager->SetQueryServer(false);
        manager->ProcessSingleProduct(MakeInfo("A"));
        ProductData& record = manager->GetProduct(key);
        record.description.latestVersion = "1.0";
        record.description.permalink = permalink;
        manager->RefreshProduct(key);
    }

    // The order of these members matters: work is built from temp, and the manager, declared last,
    // is destroyed while the temporary folder object still exists.
    TemporaryDirectory temp;
    const std::string work = temp / "work";
    const ProductKey key{"A", "soft"};
    std::unique_ptr<UpdateManager> manager;
};

// --- the status an install comes back with ------------------------------------------------------

TEST(UpdateManagerInstallOutcome, OnlyACompleteInstallStaysEverythingElseFailed)
{
    // Every status, and one outside the list, as the worker may leave it.
    for (std::int32_t value = 0; value <= 16; ++value)
    {
        const auto returned = static_cast<ProductStatus>(value);
        SCOPED_TRACE(ProductStatusText(returned));
        // InstallComplete maps to itself and every other value to Error. A worker that hands back
        // UpdateNeeded, for example, settles as Error, and so does the value that has no name.
        const ProductStatus expected =
            returned == ProductStatus::InstallComplete ? ProductStatus::InstallComplete : ProductStatus::Error;
        EXPECT_EQ(UpdateManager::SettleInstallStatus(returned), expected);
    }
}

TEST(UpdateManagerInstallOutcome, InstallerThatVanishedBeforeTheWorkerIsPublishedAsFailed)
{
    {
        OfflineEngine engine("http://files.invalid/dl/Product.zip");
        UpdateManager& manager = *engine.manager;
        const ProductKey& key = engine.key;
        ProductData& record = manager.GetProduct(key);
        WriteFile(record.installer.installerPath, "not needed");
        // The file, its confirm file and the refresh after them bring the record to
        // InstallerAvailable, the state the launch below starts from. The content does not matter,
        // because the file is deleted before a worker could open it.
        WriteConfirmFile(record.installer, "", "");
        manager.RefreshProduct(key);
        ASSERT_EQ(record.installer.status.load(), ProductStatus::InstallerAvailable);

        EventRecorder events(manager);
        auto log = CaptureEngineLog();
        ASSERT_TRUE(manager.LaunchInstall(key, kSilentInstall, kNoLaunchArguments, kBesideTheArchive));
        // Gone between the decision to install and the worker, as when another process deleted it.
        fs::remove(record.installer.installerPath);
        manager.Update();
        bool finished = false;
        // Finished installs are taken back on this thread, so the test has to keep calling the
        // engine instead of just waiting. 6000 rounds with pauses of 10 ms give the worker about a
        // minute, and the pause is skipped once the record is back.
        for (int i = 0; i < 6000 && !finished; ++i)
        {
            manager.ProcessCompletedInstalls();
            finished = InstallCameBack(manager, key);
            if (!finished)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(finished);

        // The listeners see a failed install, never "update needed" with nobody to download.
        ASSERT_FALSE(events.statuses.empty());
        // The record returns to UpdateNeeded by the end of this block, but no listener is told of
        // that: Error is the last status recorded, and UpdateNeeded is not among the recorded
        // ones.
        EXPECT_EQ(events.statuses.back(), ProductStatus::Error);
        EXPECT_FALSE(events.SawStatus(ProductStatus::UpdateNeeded));
        EXPECT_TRUE(log.Contains("Install of A came back as update needed: taken as failed")) << log.Text();
        // The reason travels with the record, for the window to say.
        EXPECT_EQ(record.installer.failureReason, "\"" + record.installer.installerPath + "\" does not exist");
        // Afterwards the record says again what the files on disk allow.
        EXPECT_EQ(record.installer.status.load(), ProductStatus::UpdateNeeded);
    }
    InstallThread::Kill();
}

TEST(UpdateManagerLaunchOutcome, LaunchesThatCannotStartSayWhy)
{
    // The permalink ends in a slash, so there is no file name after it. The product is therefore
    // in the table with a release, yet its download cannot name a file and no installer can become
    // available.
    OfflineEngine engine("http://files.invalid/dl/");
    UpdateManager& manager = *engine.manager;
    const ProductKey& known = engine.key;
    const ProductKey unknown("B", "soft");

    const auto unknownDownload = manager.LaunchDownload(unknown, kRestartDownload);
    EXPECT_FALSE(unknownDownload);
    EXPECT_EQ(unknownDownload.reason, "product B is not in the product table");
    const auto nameless = manager.LaunchDownload(known, kRestartDownload);
    EXPECT_FALSE(nameless);
    EXPECT_EQ(nameless.reason, "no usable file name in the installer URL 'http://files.invalid/dl/'");
    const auto unknownInstall = manager.LaunchInstall(unknown, kSilentInstall, kNoLaunchArguments, kBesideTheArchive);
    EXPECT_FALSE(unknownInstall);
    EXPECT_EQ(unknownInstall.reason, "product B is not in the product table");
    // The same call as for the unknown product, but this one passes the table lookup and fails on
    // the state of its installer, so the reason differs.
    const auto unavailable = manager.LaunchInstall(known, kSilentInstall, kNoLaunchArguments, kBesideTheArchive);
    EXPECT_FALSE(unavailable);
    EXPECT_EQ(unavailable.reason, "the installer of A is not available");
}

// --- the working directory ------------------------------------------------------------------------

TEST(UpdateManagerWorkingDirectory, OnlyTheUsersOwnPrivateFolderIsAccepted)
{
    TemporaryDirectory temp;
    const std::string folder = temp / "Velmora";
    enum class Make
    {
        Nothing,
        Private,
        OpenToGroup,
        File,
        Link,
        OtherUsers,
    };
    struct Case
    {
        const char* name;
        Make make;
        // Empty: accepted.
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"missing, so created", Make::Nothing, ""},
        {"private", Make::Private, ""},
        {"group-writable", Make::OpenToGroup, folder + " is writable by group or others (mode 0770)"},
        {"a file", Make::File, folder + " is not a directory"},
        {"a symbolic link", Make::Link, folder + " is a symbolic link"},
        {"another user's", Make::OtherUsers, folder + " is owned by uid 65534"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, so the order of the cases does not matter. For a
        // symbolic link this removes the link itself and leaves its target in place.
        fs::remove_all(folder);
        switch (c.make)
        {
        case Make::Nothing:
            break;
        case Make::Private:
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            break;
        case Make::OpenToGroup:
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            // The mode passed to mkdir is reduced by the umask: with 022, a request for 0770 would
            // give 0750 and the folder would not be group-writable. chmod is not affected by the
            // umask, so the mode is exactly the one the reason quotes.
            ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
            break;
        case Make::File:
            WriteFile(folder, "");
            break;
        case Make::Link:
            // The target is a real directory, so following the link would find a folder. The
            // expected reason shows that the link itself is what gets refused.
            fs::create_directory(temp / "target");
            fs::create_directory_symlink(temp / "target", folder);
            break;
        case Make::OtherUsers:
            if (::geteuid() != 0)
            {
                std::cout << "[ SKIPPED  ] " << c.name << ": needs root" << std::endl;
                // This continues the loop over the cases, not the switch, so nothing is checked
                // for a folder that was not made. Giving a folder to another user needs root.
                continue;
            }
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            break;
        }
        const Velmora::Result result = UpdateManager::PrepareWorkingDirectory(folder);
        EXPECT_EQ(result.ok, c.reason.empty());
        EXPECT_EQ(result.reason, c.reason);
        if (c.reason.empty())
        {
            struct stat info;
            // lstat does not follow links, so the check is about the path itself. The mask 0777
            // removes the file type bits before the comparison, and 0700 must hold both for the
            // folder just created and for the one that already existed.
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        }
    }
}

// --- the first answer -----------------------------------------------------------------------------

TEST(UpdateManagerFirstAnswer, ProductWithoutAUsableReleaseComesWithItsReason)
{
    LoopbackHttpServer server;
    // Builds an answer with a single entry, in which the version is the part that varies between
    // the products served below.
    const auto answer = [](const std::string& sku, const std::string& version) {
        return ReleaseDescriptionBuilder::Answer({ReleaseDescriptionBuilder(sku).Set(Schema::Version, version)});
    };
    server.Serve("/api/resources/soft/known/mac/latest", Reply::Ok(answer("known", "2.0")));
    // A well-formed answer with an empty list, so the request succeeds and the reason is that the
    // product is unknown. The broken route below also replies with OK, but its body cannot be
    // parsed, which gives a different reason.
    server.Serve("/api/resources/soft/nobody/mac/latest", Reply::Ok(ReleaseDescriptionBuilder::Answer({})));
    server.Serve("/api/resources/soft/odd/mac/latest", Reply::Ok(answer("odd", "two")));
    server.Serve("/api/resources/soft/broken/mac/latest", Reply::Ok("{not json"));

    struct Case
    {
        std::string sku;
        bool closedServer;
        // Empty: usable.
        std::string reason;
    };
    // Kept in a variable because the expected reason has to quote the same URL that the manager is
    // given.
    const std::string closed = ClosedLoopbackUrl();
    const std::vector<Case> cases = {
        {"known", false, ""},
        {"nobody", false, "the server does not know product nobody"},
        {"odd", false, "the server's release of product odd has version \"two\", which is not a version number"},
        {"broken", false, "no usable answer from " + server.BaseUrl() + "/api/resources/soft/broken/mac/latest"},
        {"known", true, "cannot reach " + closed + "/api/resources/soft/known/mac/latest: Connection refused"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sku + (c.closedServer ? " (closed server)" : ""));
        TemporaryDirectory temp;
        // A new manager and folder for each case, so no release survives from the case before.
        // This matters for "known", which runs once against the live server and once against the
        // closed one.
        UpdateManager manager("", c.closedServer ? closed : server.BaseUrl(), "mac", temp / "work");
        const ProductInfo info = MakeInfo(c.sku);
        // The three steps must run in this order: prepare, run the requests, then process the
        // answers. The reason for a missing release comes out of the last step, even when the
        // request itself failed.
        const std::shared_ptr<ProductQuery> query = manager.PrepareProductQuery({info});
        query->Run();
        const Velmora::Result result = manager.ProcessSingleProduct(info, *query);
        EXPECT_EQ(result.ok, c.reason.empty());
        EXPECT_EQ(result.reason, c.reason);
    }
}

} // namespace
