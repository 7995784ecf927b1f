// The update manager without a resources server: records, installer set-up, the working
// directory rules and the operations' refusals. Descriptions are written into the records
// directly and the server is never asked.
#include "EngineTestHelpers.h"

#include "net/BackgroundDownloader.h"
#include "records/DownloadConfirmation.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace EngineTest;

// Tests fill a record by hand, refresh it so that path and status are worked out anew, then call
// one operation and check its result, status, log lines and files. The fixture's manager, working
// directory and key are shared by the helpers; tests that need a clean state in a loop build a
// manager of their own.
class UpdateManagerLocal : public ::testing::Test
{
protected:
    // Relies on declaration order: temp is built first, then work from it, then the manager with
    // work. At the end the manager goes before the directory is removed.
    UpdateManagerLocal() : work(temp / "work"), manager("", "http://127.0.0.1:9", "mac", work)
    {
        // Has to come before the first ProcessSingleProduct, so that the descriptions hold only
        // what the tests write into them.
        manager.SetQueryServer(false);
    }

    // A product whose description says that latest is published at permalink.
    ProductData& Register(const std::string& latest, const std::string& permalink)
    {
        // Processing creates the record without a latest version. The refresh after the two
        // assignments is what turns them into an installer path and a status. The returned
        // reference is to the manager's own record, so later changes show through it.
        manager.ProcessSingleProduct(MakeInfo(key.sku));
        ProductData& record = manager.GetProduct(key);
        record.description.latestVersion = latest;
        record.description.permalink = permalink;
        manager.RefreshProduct(key);
        return manager.GetProduct(key);
    }

    // Needed before a test writes files there: the fixture only chooses the path, and the manager
    // refuses a working directory that is not private.
    void MakePrivateWorkDir() { MakePrivateDirectory(work); }

    // A downloaded, confirmed installer: the product becomes "installer available".
    ProductData& RegisterAvailable(const std::string& fileName)
    {
        MakePrivateWorkDir();
        // Register has to come first because its refresh yields the installerPath that the file is
        // written to. The second refresh then finds the installer and its confirmation and raises
        // the status.
        ProductData& record = Register("1.2.3", "http://files.invalid/dl/" + fileName);
        WriteFile(record.installer.installerPath, std::string(5000, 'x'));
        WriteConfirmFile(record.installer, "", "");
        manager.RefreshProduct(key);
        EXPECT_EQ(record.installer.status.load(), ProductStatus::InstallerAvailable);
        return record;
    }

    TemporaryDirectory temp;
    std::string work;
    UpdateManager manager;
    ProductKey key{"SKU1", "soft"};
};

// The name is taken from the URL as it stands and joined to the working directory; an unusable
// name gives an empty path.
TEST_F(UpdateManagerLocal, InstallerPathIsTheUrlsLastSegmentInTheWorkingDirectory)
{
    struct Case
    {
        std::string url;
        std::string expected;
    };
    // The escape %20 stays undecoded in the file name, and a URL without any slash counts as a
    // name in full. An empty last segment, a single dot and two dots all give an empty path.
    const std::vector<Case> cases = {
        {"https://cdn.example.com/files/Product_1.2.dmg", work + "/Product_1.2.dmg"},
        {"Setup.zip", work + "/Setup.zip"},
        {"http://h/a/b/Setup%201.zip", work + "/Setup%201.zip"},
        // Names that would point at the working directory itself or its parent.
        {"http://h/files/", ""},
        {"http://h/files/.", ""},
        {"http://h/files/..", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manager.GetInstallerPath(c.url), c.expected) << c.url;
}

// Looking up a record directly throws, whereas the operations in the next test answer an unknown
// key with false and a log line.
TEST_F(UpdateManagerLocal, GetProductThrowsForAnUnknownKey)
{
    EXPECT_THROW(manager.GetProduct(ProductKey("nope", "soft")), std::out_of_range);
}

TEST_F(UpdateManagerLocal, UnknownKeyIsRefusedByEveryOperationWithItsLine)
{
    auto log = CaptureEngineLog();
    const ProductKey unknown("GHOST", "soft");
    EXPECT_FALSE(manager.LaunchDownload(unknown, kContinueDownload));
    EXPECT_FALSE(manager.StopProductDownload(unknown));
    EXPECT_FALSE(manager.CancelProductDownload(unknown));
    EXPECT_FALSE(manager.LaunchInstall(unknown, kSilentInstall, kNoLaunchArguments, kBesideTheArchive));
    EXPECT_TRUE(log.Contains("Could not find product info for GHOST while launching download"));
    EXPECT_TRUE(log.Contains("Could not find product info for GHOST while stopping download"));
    EXPECT_TRUE(log.Contains("Could not cancel download for GHOST: product info not found"));
    EXPECT_TRUE(log.Contains("Could not find product info for GHOST while launching install"));
    // A refused operation must not leave an empty record behind for the key it was asked about.
    EXPECT_TRUE(manager.GetProducts().empty());
}

// The first sight of a product raises one change event for the product and one for the list, even
// though its status stays unknown.
TEST_F(UpdateManagerLocal, FirstProcessingSetsUpTheInstallerAndRaisesEvents)
{
    auto log = CaptureEngineLog();
    // Attached before the processing, or the events it raises would be missed.
    EventRecorder events(manager);
    manager.ProcessSingleProduct(MakeInfo("SKU1"));

    const ProductData& record = manager.GetProduct(key);
    EXPECT_TRUE(record.installer.initialised);
    EXPECT_EQ(record.installer.productKey, key);
    // No description: no usable latest version.
    EXPECT_EQ(record.installer.status.load(), ProductStatus::Unknown);
    ASSERT_EQ(events.changed.size(), 1u);
    EXPECT_EQ(events.changed[0], key);
    EXPECT_EQ(events.listChanged, 1);
    EXPECT_TRUE(log.Contains(" Getting descriptions for all products"));
    EXPECT_TRUE(log.Contains("  Local computed data:"));
    EXPECT_TRUE(log.Contains("Data for SKU1:"));
    // The leading line break pins the text to the start of its own line inside the logged block.
    EXPECT_TRUE(log.Contains("\n[LOG] ##   SKU:            SKU1"));
    EXPECT_TRUE(log.Contains("\n[LOG] ##   Status:         unknown"));
}

// Processing a known product again replaces what the client reports, here name and local version,
// and leaves the running parts of the record as they were.
TEST_F(UpdateManagerLocal, SecondProcessingKeepsInstallerAndDownloaderAndTakesTheNewLocalInfo)
{
    ProductData& record = Register("1.2.3", "http://files.invalid/dl/Setup_1.2.3.zip");
    EXPECT_EQ(record.installer.status.load(), ProductStatus::UpdateNeeded);
    // Kept for the comparison below: it must still be the same downloader afterwards, as a new one
    // would lose track of a transfer under way.
    const auto downloader = record.downloader;
    const std::string installerPath = record.installer.installerPath;
    EXPECT_EQ(installerPath, work + "/Setup_1.2.3.zip");

    // Created only now, so the events raised by Register are not counted.
    EventRecorder events(manager);
    ProductInfo info = MakeInfo("SKU1");
    info.name = "Renamed";
    // With 2.0 installed and 1.2.3 published, the product moves from UpdateNeeded to UpToDate.
    info.localVersion = "2.0";
    manager.ProcessSingleProduct(info);

    const ProductData& again = manager.GetProduct(key);
    EXPECT_EQ(again.downloader, downloader);
    EXPECT_EQ(again.installer.installerPath, installerPath);
    EXPECT_EQ(again.description.name, "Renamed");
    EXPECT_EQ(again.description.localVersion, "2.0");
    // The server's part of the description stays.
    EXPECT_EQ(again.description.permalink, "http://files.invalid/dl/Setup_1.2.3.zip");
    EXPECT_EQ(again.installer.status.load(), ProductStatus::UpToDate);
    // A refresh of an initialised installer raises only the list event.
    EXPECT_TRUE(events.changed.empty());
    EXPECT_EQ(events.listChanged, 1);
}

// A refresh takes over a new permalink only when the old file is not in use. Five statuses hold on
// to the file, including a paused and an interrupted download, which may still be resumed.
TEST_F(UpdateManagerLocal, NewPermalinkWaitsWhileADownloadOrInstallUsesTheFile)
{
    struct Case
    {
        ProductStatus status;
        bool keepsFile;
    };
    const std::vector<Case> cases = {
        {ProductStatus::DownloadInProgress, true},  {ProductStatus::DownloadPaused, true},
        {ProductStatus::DownloadInterrupted, true}, {ProductStatus::InstallerStart, true},
        {ProductStatus::InstallInProgress, true},   {ProductStatus::UpdateNeeded, false},
        {ProductStatus::InstallerAvailable, false}, {ProductStatus::DownloadError, false},
        {ProductStatus::InstallComplete, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ProductStatusText(c.status));
        ProductData& record = Register("1.0", "http://files.invalid/dl/Setup_1.0.zip");
        // Set by hand, so no transfer or install runs and the refresh is judged on the status
        // alone.
        record.installer.status = c.status;
        record.description.permalink = "http://files.invalid/dl/Setup_1.1.zip";
        manager.RefreshProduct(key);
        // For DownloadPaused the record stays with Setup_1.0.zip; for UpdateNeeded it moves to
        // Setup_1.1.zip. URL and path have to move together.
        const std::string expected = c.keepsFile ? "Setup_1.0.zip" : "Setup_1.1.zip";
        EXPECT_EQ(record.installer.installerUrl, "http://files.invalid/dl/" + expected);
        EXPECT_EQ(record.installer.installerPath, work + "/" + expected);
        // Back to the first release for the next case.
        record.installer.status = ProductStatus::UpdateNeeded;
        // The status is reset first because a holding status would make this refresh leave the
        // permalink waiting.
        record.description.permalink = "http://files.invalid/dl/Setup_1.0.zip";
        manager.RefreshProduct(key);
    }
}

// A component's installed hash is the second line of the info file named after its kind, in the
// folder of the preferences file. It is compared with the published hash to give the component's
// status.
TEST_F(UpdateManagerLocal, ComponentsTakeTheirInstalledHashFromInfoFiles)
{
    const std::string prefs = temp / "prefs";
    fs::create_directory(prefs);
    // The line ends in a carriage return and a line feed; both must be stripped, or H-core would
    // not equal the published hash.
    WriteFile(prefs + "/InstallCore.info", "ignored first line\nH-core\r\n");
    // Without a second line the installed hash is empty, which differs from H-extra and so asks
    // for an update.
    WriteFile(prefs + "/InstallExtra.info", "only one line\n");

    manager.ProcessSingleProduct(MakeInfo("SKU1"));
    ProductData& record = manager.GetProduct(key);
    // Only the folder part matters: settings.plist itself is never created by this test.
    record.description.prefsPath = prefs + "/settings.plist";
    // In each entry the third value is the published hash and the fourth picks the info file, so
    // Core leads to InstallCore.info. No info file is written for Missing or Dir.
    record.description.components = {
        {"http://h/c/core.zip", "c1", "H-core", "Core", 10},
        {"http://h/c/extra.zip", "c2", "H-extra", "Extra", 20},
        {"http://h/c/missing.zip", "c3", "H-missing", "Missing", 30},
        {"http://h/c/", "c4", "H-dir", "Dir", 40},
    };
    manager.ReadComponentInfo(record);

    const auto& components = record.installer.components;
    ASSERT_EQ(components.size(), 4u);
    EXPECT_EQ(components[0].installedHash, "H-core");
    EXPECT_EQ(components[0].status.load(), ProductStatus::UpToDate);
    EXPECT_EQ(components[0].filePath, work + "/core.zip");
    EXPECT_EQ(components[1].installedHash, "");
    EXPECT_EQ(components[1].status.load(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(components[2].status.load(), ProductStatus::UpdateNeeded);
    // Tells a missing info file from one that holds no hash; both lead to UpdateNeeded.
    EXPECT_FALSE(components[2].infoFound);
    // No file name: nothing can be downloaded for it.
    EXPECT_EQ(components[3].filePath, "");
    EXPECT_EQ(components[3].status.load(), ProductStatus::Unknown);
}

// Launching a download creates the working directory, and its mode must not depend on the umask of
// the process.
TEST_F(UpdateManagerLocal, MissingWorkingDirectoryIsCreatedPrivate)
{
    Register("1.2.3", ClosedLoopbackUrl() + "/dl/Setup.zip");
    // Registering a product must not create the directory, or the launch below would prove nothing
    // about its creation.
    ASSERT_FALSE(fs::exists(work));
    ::umask(022);
    EXPECT_TRUE(manager.LaunchDownload(key, kContinueDownload));
    struct stat info;
    ASSERT_EQ(::stat(work.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too. Under umask 022 a directory asked for with 0777 would end as 0755, which this check
    // would reject.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(manager.GetProduct(key).installer.status.load(), ProductStatus::DownloadInProgress);
    // Ends the transfer, so that it does not go on working in a directory about to be removed.
    EXPECT_TRUE(manager.StopProductDownload(key));
}

// Each case puts something unacceptable where the working directory should be and expects the
// launch to be refused before the downloader starts.
TEST_F(UpdateManagerLocal, WorkingDirectoryThatIsNotPrivateIsRefused)
{
    struct Case
    {
        std::string name;
        std::function<bool(const std::string&)> prepare; // false: case cannot be set up here
    };
    const std::string elsewhere = temp / "elsewhere";
    fs::create_directory(elsewhere);
    // The link's target is private itself, so the refusal can only be due to the link.
    fs::permissions(elsewhere, fs::owner_all);
    const std::vector<Case> cases = {
        {"symbolic link",
         [&](const std::string& path) {
             fs::create_symlink(elsewhere, path);
             return true;
         }},
        {"group writable",
         [](const std::string& path) {
             fs::create_directory(path);
             // Set explicitly after creation because the umask could clear the group's write bit,
             // and the case would then test nothing.
             fs::permissions(path, fs::owner_all | fs::group_write | fs::group_read | fs::group_exe);
             return true;
         }},
        {"others writable",
         [](const std::string& path) {
             fs::create_directory(path);
             fs::permissions(path, fs::owner_all | fs::others_write | fs::others_exe);
             return true;
         }},
        {"another user's",
         [](const std::string& path) {
             // Only root can give a directory to another user, so the case is skipped for anyone
             // else.
             if (::geteuid() != 0)
                 return false;
             fs::create_directory(path);
             fs::permissions(path, fs::owner_all);
             return ::chown(path.c_str(), 65534, 65534) == 0;
         }},
        {"a plain file",
         [](const std::string& path) {
             WriteFile(path, "x");
             return true;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        boost::system::error_code ignored;
        // Each case needs the path to be free. The error code keeps a path that does not exist
        // from throwing, and a symbolic link is removed without touching its target.
        fs::remove_all(work, ignored);
        if (!c.prepare(work))
            continue;
        // A new manager for each case, so that nothing found out about the previous directory or
        // product carries over.
        UpdateManager local("", "http://127.0.0.1:9", "mac", work);
        local.SetQueryServer(false);
        local.ProcessSingleProduct(MakeInfo("SKU1"));
        local.GetProduct(key).description.latestVersion = "1.2.3";
        local.GetProduct(key).description.permalink = "http://files.invalid/dl/Setup.zip";
        local.RefreshProduct(key);

        auto log = CaptureEngineLog();
        EXPECT_FALSE(local.LaunchDownload(key, kContinueDownload));
        // Only the common start of the message is compared; the reason after the colon is left
        // open.
        EXPECT_TRUE(log.Contains("Can't create download dir '\"" + work + "\"': ")) << log.Text();
        EXPECT_NE(local.GetProduct(key).installer.status.load(), ProductStatus::DownloadInProgress);
        // Idle shows that the refusal came before any transfer was handed to the downloader.
        EXPECT_EQ(local.GetProduct(key).downloader->GetState(), DownloadState::Idle);
        fs::remove_all(work, ignored);
    }
}

// Passing the check once is not enough: each later operation has to notice that the path now leads
// to a different folder.
TEST_F(UpdateManagerLocal, WorkingDirectorySwappedForALinkAfterItsCheckIsLeftAlone)
{
    // Checked while it was the real folder; then the folder is moved away and a link to
    // another folder holding files of the same names takes its place.
    ProductData& record = RegisterAvailable("Setup.zip");
    const std::string installerName = fs::path(record.installer.installerPath).filename().string();
    const std::string moved = temp / "moved";
    const std::string elsewhere = temp / "elsewhere";
    fs::rename(work, moved);
    fs::create_directory(elsewhere);
    // The other folder gets the same installer and confirmation, so a manager that followed the
    // link would find all it looks for and delete or install the wrong files.
    fs::copy_file(moved + "/" + installerName, elsewhere + "/" + installerName);
    fs::copy_file(moved + "/" + installerName + ".confirm", elsewhere + "/" + installerName + ".confirm");
    fs::create_directory_symlink(elsewhere, work);

    // Cancelling deletes files, so it is tried first, while both copies are in place to show any
    // damage.
    EXPECT_FALSE(manager.CancelProductDownload(key));
    EXPECT_TRUE(fs::exists(elsewhere + "/" + installerName));
    EXPECT_TRUE(fs::exists(elsewhere + "/" + installerName + ".confirm"));

    EXPECT_TRUE(manager.RefreshProduct(key));
    EXPECT_EQ(record.installer.status.load(), ProductStatus::Error);
    EXPECT_FALSE(manager.LaunchInstall(key, kInteractiveInstall, kNoLaunchArguments, kBesideTheArchive));
    EXPECT_FALSE(manager.LaunchDownload(key, kContinueDownload));
    // Exactly the two copied files remain: nothing was deleted through the link and the refused
    // download added nothing.
    EXPECT_EQ(2, std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()));
}

// The three suffixes would name the working directory itself or its parent. The path must then be
// empty, and neither a download nor a cancel may act on a folder instead of a file.
TEST_F(UpdateManagerLocal, PermalinkWithoutFileNameNeverTouchesTheWorkingDirectory)
{
    for (const std::string suffix : {"/", "/.", "/.."})
    {
        SCOPED_TRACE(suffix);
        MakePrivateWorkDir();
        // A witness: it would disappear if the directory were taken for the installer and cleared.
        WriteFile(work + "/keep.txt", "keep");
        UpdateManager local("", "http://127.0.0.1:9", "mac", work);
        local.SetQueryServer(false);
        local.ProcessSingleProduct(MakeInfo("SKU1"));
        local.GetProduct(key).description.latestVersion = "1.2.3";
        local.GetProduct(key).description.permalink = "http://files.invalid/dl" + suffix;
        local.RefreshProduct(key);
        const ProductData& record = local.GetProduct(key);
        EXPECT_EQ(record.installer.installerPath, "");

        auto log = CaptureEngineLog();
        EXPECT_FALSE(local.LaunchDownload(key, kContinueDownload));
        // The restart is tried as well because it discards existing files before loading, which is
        // where an empty path could do harm.
        EXPECT_FALSE(local.LaunchDownload(key, kRestartDownload));
        EXPECT_TRUE(log.Contains("no usable file name")) << log.Text();
        // Succeeds because there is no file to delete, the same answer as for a product whose
        // files are already gone.
        EXPECT_TRUE(local.CancelProductDownload(key));
        EXPECT_EQ(ReadFile(work + "/keep.txt"), "keep");
        // This is the parent that two dots would lead to.
        EXPECT_TRUE(fs::exists(temp.Path()));
        // Appending the confirmation suffix to the bare directory path would have put a file here,
        // beside the directory.
        EXPECT_FALSE(fs::exists(work + ".confirm"));
        EXPECT_EQ(record.downloader->GetState(), DownloadState::Idle);
    }
}

// Any status other than InstallerAvailable listed here refuses the launch and leaves the record
// unchanged. Engine steps are not run, so only what the launch itself records is checked.
TEST_F(UpdateManagerLocal, LaunchInstallOnlyFromInstallerAvailable)
{
    ProductData& record = Register("1.2.3", "http://files.invalid/dl/Setup.zip");
    // The fallback destination, used further down when the caller asks for an install beside the
    // archive.
    record.description.installDirectory = "/opt/product";
    auto log = CaptureEngineLog();
    for (ProductStatus status : {ProductStatus::Unknown, ProductStatus::UpdateNeeded, ProductStatus::DownloadInProgress,
                                 ProductStatus::DownloadPaused, ProductStatus::InstallerStart,
                                 ProductStatus::InstallComplete, ProductStatus::Error})
    {
        record.installer.status = status;
        EXPECT_FALSE(manager.LaunchInstall(key, kSilentInstall, "args", "/x"));
        EXPECT_EQ(record.installer.status.load(), status);
    }
    EXPECT_TRUE(log.Contains("Attempt to launch installer for SKU1 (SKU1) but installer is not available."));
    // The refused calls asked for a silent install, so a false here shows that the status is
    // checked before any option is stored.
    EXPECT_FALSE(record.installer.silent);

    record.installer.status = ProductStatus::InstallerAvailable;
    EXPECT_TRUE(manager.LaunchInstall(key, kSilentInstall, "--quiet", kBesideTheArchive));
    EXPECT_EQ(record.installer.status.load(), ProductStatus::InstallerStart);
    EXPECT_TRUE(record.installer.silent);
    EXPECT_EQ(record.installer.launchArguments, "--quiet");
    // The caller passed kBesideTheArchive, so the description's install directory is used; the
    // explicit /elsewhere below takes precedence over it.
    EXPECT_EQ(record.installer.destinationDirectory, "/opt/product");

    record.installer.status = ProductStatus::InstallerAvailable;
    EXPECT_TRUE(manager.LaunchInstall(key, kInteractiveInstall, kNoLaunchArguments, "/elsewhere"));
    EXPECT_FALSE(record.installer.silent);
    EXPECT_EQ(record.installer.destinationDirectory, "/elsewhere");
}

// Continuing has nothing to do once the installer is complete, so it is refused and the file kept.
// Only a restart may replace it.
TEST_F(UpdateManagerLocal, DownloadOfAnAvailableInstallerNeedsARestart)
{
    ProductData& record = RegisterAvailable("Setup.zip");
    const std::string installer = record.installer.installerPath;
    // Point the download at nobody: only the launch and its file handling matter here.
    record.installer.installerUrl = ClosedLoopbackUrl() + "/dl/Setup.zip";

    auto log = CaptureEngineLog();
    EXPECT_FALSE(manager.LaunchDownload(key, kContinueDownload));
    EXPECT_TRUE(log.Contains(" Attempt to launch download for SKU1 (soft/SKU1) but status is installer available"));
    EXPECT_TRUE(fs::exists(installer));

    EXPECT_TRUE(manager.LaunchDownload(key, kRestartDownload));
    EXPECT_TRUE(log.Contains(" Launch download for SKU1 (soft/SKU1)"));
    EXPECT_EQ(record.installer.status.load(), ProductStatus::DownloadInProgress);
    EXPECT_TRUE(manager.StopProductDownload(key));
    // The old confirmation must go with the restart, since it vouched for a file that is now being
    // replaced.
    EXPECT_FALSE(fs::exists(ConfirmPathFor(installer)));
}

TEST_F(UpdateManagerLocal, DownloadInProgressIsNotLaunchedTwice)
{
    Register("1.2.3", ClosedLoopbackUrl() + "/dl/Setup.zip");
    ASSERT_TRUE(manager.LaunchDownload(key, kContinueDownload));
    // Captured only after the first launch, so the line found below belongs to the second.
    auto log = CaptureEngineLog();
    EXPECT_FALSE(manager.LaunchDownload(key, kContinueDownload));
    EXPECT_TRUE(log.Contains("but status is download in progress"));
    manager.StopProductDownload(key);
}

TEST_F(UpdateManagerLocal, FailedDownloadStartsAgainFromScratch)
{
    MakePrivateWorkDir();
    ProductData& record = Register("1.2.3", ClosedLoopbackUrl() + "/dl/Setup.zip");
    const std::string partial = record.installer.installerPath;
    // Stands for what the failed transfer left behind, large enough to tell a resumed file from a
    // new one.
    WriteFile(partial, std::string(40000, 'p'));
    record.installer.status = ProductStatus::DownloadError;

    EXPECT_TRUE(manager.LaunchDownload(key, kContinueDownload));
    // Stopped before the file is looked at, so that the transfer is not still writing while its
    // size is read.
    manager.StopProductDownload(key);
    // The failed file was deleted before the new transfer began, so nothing was resumed.
    EXPECT_LT(fs::exists(partial) ? fs::file_size(partial) : 0u, 40000u);
}

// No transfer is running, as the status was set by hand, yet the stop succeeds and records the
// pause.
TEST_F(UpdateManagerLocal, StopTurnsAnInterruptedDownloadIntoAPausedOne)
{
    ProductData& record = Register("1.2.3", "http://files.invalid/dl/Setup.zip");
    record.installer.status = ProductStatus::DownloadInterrupted;
    auto log = CaptureEngineLog();
    EXPECT_TRUE(manager.StopProductDownload(key));
    EXPECT_EQ(record.installer.status.load(), ProductStatus::DownloadPaused);
    EXPECT_TRUE(log.Contains("Stop download for SKU1 (SKU1)"));
}

TEST_F(UpdateManagerLocal, CancelDeletesInstallerAndConfirmation)
{
    ProductData& record = RegisterAvailable("Setup.dmg");
    const std::string installer = record.installer.installerPath;
    EXPECT_TRUE(manager.CancelProductDownload(key));
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_FALSE(fs::exists(ConfirmPathFor(installer)));
    // The files are gone but the description still publishes 1.2.3, so the product is offered as
    // an update again.
    EXPECT_EQ(record.installer.status.load(), ProductStatus::UpdateNeeded);
    // Nothing left to delete is not an error.
    EXPECT_TRUE(manager.CancelProductDownload(key));
}

// A failed deletion has to come back as false and a log line, not as an exception from the
// filesystem library.
TEST_F(UpdateManagerLocal, CancelReportsAFileThatCannotBeDeleted)
{
    MakePrivateWorkDir();
    ProductData& record = Register("1.2.3", "http://files.invalid/dl/Setup.zip");
    // A non-empty folder cannot be removed as a file, whoever runs the test.
    fs::create_directory(record.installer.installerPath);
    WriteFile(record.installer.installerPath + "/inside", "x");

    auto log = CaptureEngineLog();
    // Starts as true, so a call that threw before the assignment could not pass the check for
    // false by accident.
    bool result = true;
    EXPECT_NO_THROW(result = manager.CancelProductDownload(key));
    EXPECT_FALSE(result);
    EXPECT_TRUE(log.Contains("Could not delete '" + record.installer.installerPath + "'")) << log.Text();
    // The engine must be able to go on stepping with the undeletable folder still in place.
    EXPECT_NO_THROW(manager.Update());
}

// An engine step compares the recorded status with the files on disk, so a product falls back
// without an explicit refresh.
TEST_F(UpdateManagerLocal, EngineStepNoticesFilesThatVanish)
{
    ProductData& record = RegisterAvailable("Setup.zip");
    EventRecorder events(manager);
    auto log = CaptureEngineLog();
    // Only the installer is removed; its confirmation stays behind and must not be enough to keep
    // the product available.
    fs::remove(record.installer.installerPath);
    manager.Update();
    EXPECT_EQ(record.installer.status.load(), ProductStatus::UpdateNeeded);
    ASSERT_EQ(events.changed.size(), 1u);
    EXPECT_EQ(events.statuses[0], ProductStatus::UpdateNeeded);
    EXPECT_TRUE(log.Contains("State for product SKU1 (soft) switch from installer available to update needed"));
    // No change, no event.
    manager.Update();
    // Still one event after two steps: this path reports a change of status, not each look at the
    // disk.
    EXPECT_EQ(events.changed.size(), 1u);
}

// Unlike the test above, the event is repeated while the status stays InstallComplete, giving
// totals of 1, 2 and 3. Listeners must therefore cope with being told again.
TEST_F(UpdateManagerLocal, InstallCompleteRaisesAProductChangeAtEveryStep)
{
    ProductData& record = Register("1.2.3", "http://files.invalid/dl/Setup.zip");
    record.installer.status = ProductStatus::InstallComplete;
    EventRecorder events(manager);
    for (int step = 1; step <= 3; ++step)
    {
        manager.Update();
        EXPECT_EQ(events.changed.size(), static_cast<std::size_t>(step));
    }
    EXPECT_EQ(record.installer.status.load(), ProductStatus::InstallComplete);
}

} // namespace
