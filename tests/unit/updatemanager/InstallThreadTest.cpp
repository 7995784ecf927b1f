#include "install/InstallThread.h"
#include "InstallTestHelpers.h"
#include "records/Installer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace Velmora::UpdateManager;
using namespace InstallTest;

namespace
{

// Each test gets a fresh worker and leaves none behind.
class InstallThreadTest : public testing::Test
{
protected:
    void TearDown() override { InstallThread::Kill(); }

    static Installer MakeRecord(const std::string& installerPath)
    {
        Installer record;
        record.installerPath = installerPath;
        record.status = ProductStatus::InstallInProgress;
        record.progress = 0.5;
        return record;
    }

    static InstallerComponent MakeComponent(const std::string& filePath, ProductStatus status)
    {
        InstallerComponent component;
        component.downloadUrl = "http://127.0.0.1/" + fs::path(filePath).filename().string();
        component.filePath = filePath;
        component.status = status;
        return component;
    }

    // A silent install of dir/whole.zip in components: a file in dir and its status each.
    static Installer ComponentRecord(const TemporaryDirectory& dir,
                                     const std::vector<std::pair<std::string, ProductStatus>>& components)
    {
        Installer record = MakeRecord(dir / "whole.zip");
        record.silent = true;
        for (const auto& [file, status] : components)
            record.components.push_back(MakeComponent(dir / file, status));
        return record;
    }
};

TEST_F(InstallThreadTest, WholeZipIsUnpackedIntoTheDestination)
{
    TemporaryDirectory dir;
    const std::string archive = dir / "Product.zip";
    WriteZip(archive, {{"Product.app/", ""}, {"Product.app/Contents/Info.txt", "version 2"}, {"ReadMe.txt", "hello"}});

    Installer record = MakeRecord(archive);
    record.destinationDirectory = dir / "Applications";
    LogCapture log;
    InstallAndWait(record);
    log.Stop();

    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_EQ(-1.0, record.progress.load());
    EXPECT_EQ("version 2", ReadFile(dir / "Applications/Product.app/Contents/Info.txt"));
    EXPECT_EQ("hello", ReadFile(dir / "Applications/ReadMe.txt"));
    EXPECT_TRUE(fs::exists(archive)) << "the archive stays in place";
    EXPECT_TRUE(log.Contains("Start install thread"));
    EXPECT_TRUE(log.Contains("Run " + archive + " "));
}

TEST_F(InstallThreadTest, ZipWithoutDestinationIsUnpackedBesideIt)
{
    TemporaryDirectory dir;
    // The confirmation's extension decides, not the file name.
    const std::string archive = dir / "download.bin";
    WriteZip(archive, {{"Tool/run.sh", "echo"}});
    WriteFile(archive + ".confirm", R"({"size": 1, "checksum": "x", "extension": ".zip"})");

    Installer record = MakeRecord(archive);
    InstallAndWait(record);
    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_EQ("echo", ReadFile(dir / "Tool/run.sh"));
}

TEST_F(InstallThreadTest, UnreadableZipIsAnError)
{
    TemporaryDirectory dir;
    const std::string archive = dir / "Product.zip";
    WriteFile(archive, std::string("PK\x03\x04 truncated and broken", 25));
    Installer record = MakeRecord(archive);
    InstallAndWait(record);
    EXPECT_EQ(ProductStatus::Error, record.status.load());
}

TEST_F(InstallThreadTest, MissingInstallerNeedsAnUpdate)
{
    TemporaryDirectory dir;
    Installer record = MakeRecord(dir / "gone.dmg");
    LogCapture log;
    InstallAndWait(record);
    log.Stop();
    EXPECT_EQ(ProductStatus::UpdateNeeded, record.status.load());
    EXPECT_TRUE(log.Contains("\"" + dir / "gone.dmg" + "\" does not exist"));
}

TEST_F(InstallThreadTest, FileSystemErrorLeavesTheStatusAsItWas)
{
    Installer record = MakeRecord("/tmp/" + std::string(300, 'n') + ".dmg");
    LogCapture log;
    InstallAndWait(record);
    log.Stop();
    EXPECT_EQ(ProductStatus::InstallInProgress, record.status.load());
    EXPECT_EQ(-1.0, record.progress.load());
    EXPECT_TRUE(log.Contains("Failed to run installer: "));
}

TEST_F(InstallThreadTest, RecordNotInProgressComesBackUnchanged)
{
    TemporaryDirectory dir;
    const std::string archive = dir / "Product.zip";
    WriteZip(archive, {{"file.txt", "x"}});
    Installer record = MakeRecord(archive);
    record.status = ProductStatus::InstallerAvailable;
    InstallAndWait(record);
    EXPECT_EQ(ProductStatus::InstallerAvailable, record.status.load());
    EXPECT_EQ(0.5, record.progress.load());
    EXPECT_FALSE(fs::exists(dir / "file.txt"));
}

TEST_F(InstallThreadTest, NullRecordIsRefused)
{
    EXPECT_FALSE(InstallThread::Instance().PushInstaller(nullptr));
    EXPECT_FALSE(InstallThread::Instance().HasFinishedInstallers());
    EXPECT_EQ(nullptr, InstallThread::Instance().PopFinishedInstaller());
}

TEST_F(InstallThreadTest, ZipComponentsAreInstalledOneAfterAnother)
{
    TemporaryDirectory dir;
    WriteZip(dir / "core.zip", {{"core/lib.txt", "core"}});
    WriteZip(dir / "extras.zip", {{"extras/more.txt", "extras"}});

    Installer record = ComponentRecord(dir, {{"core.zip", ProductStatus::InstallerAvailable},
                                             {"current.zip", ProductStatus::UpToDate},
                                             {"extras.zip", ProductStatus::InstallerAvailable}});
    record.destinationDirectory = dir / "installed";

    InstallAndWait(record);
    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_EQ(ProductStatus::InstallComplete, record.components[0].status.load());
    EXPECT_EQ(ProductStatus::UpToDate, record.components[1].status.load());
    EXPECT_EQ(ProductStatus::InstallComplete, record.components[2].status.load());
    EXPECT_EQ("core", ReadFile(dir / "installed/core/lib.txt"));
    EXPECT_EQ("extras", ReadFile(dir / "installed/extras/more.txt"));
}

TEST_F(InstallThreadTest, FailingComponentStopsTheInstall)
{
    TemporaryDirectory dir;
    WriteFile(dir / "broken.zip", "not a zip");
    WriteZip(dir / "extras.zip", {{"extras/more.txt", "extras"}});

    Installer record = ComponentRecord(dir, {{"current.zip", ProductStatus::UpToDate},
                                             {"broken.zip", ProductStatus::InstallerAvailable},
                                             {"extras.zip", ProductStatus::InstallerAvailable}});
    record.destinationDirectory = dir / "installed";

    InstallAndWait(record);
    EXPECT_EQ(ProductStatus::Error, record.status.load());
    EXPECT_EQ(ProductStatus::Error, record.components[1].status.load());
    EXPECT_EQ(ProductStatus::InstallerAvailable, record.components[2].status.load());
    EXPECT_FALSE(fs::exists(dir / "installed/extras"));
}

TEST_F(InstallThreadTest, MissingComponentFileNeedsAnUpdate)
{
    TemporaryDirectory dir;
    Installer record = ComponentRecord(
        dir, {{"current.zip", ProductStatus::UpToDate}, {"gone.zip", ProductStatus::InstallerAvailable}});

    InstallAndWait(record);
    EXPECT_EQ(ProductStatus::UpdateNeeded, record.status.load());
    EXPECT_EQ(ProductStatus::InstallerAvailable, record.components[1].status.load());
}

TEST_F(InstallThreadTest, ComponentsAllWaitingAreInstalledAsAWhole)
{
    TemporaryDirectory dir;
    WriteZip(dir / "whole.zip", {{"whole.txt", "whole"}});
    WriteZip(dir / "core.zip", {{"core.txt", "core"}});

    Installer record = ComponentRecord(
        dir, {{"core.zip", ProductStatus::InstallerAvailable}, {"later.zip", ProductStatus::UpdateNeeded}});

    InstallAndWait(record);
    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_TRUE(fs::exists(dir / "whole.txt"));
    EXPECT_FALSE(fs::exists(dir / "core.txt"));
}

TEST_F(InstallThreadTest, ComponentWithoutUrlMeansWholeInstall)
{
    TemporaryDirectory dir;
    WriteZip(dir / "whole.zip", {{"whole.txt", "whole"}});
    Installer record = ComponentRecord(
        dir, {{"current.zip", ProductStatus::UpToDate}, {"core.zip", ProductStatus::InstallerAvailable}});
    record.components[1].downloadUrl.clear();

    LogCapture log;
    InstallAndWait(record);
    log.Stop();
    EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
    EXPECT_TRUE(fs::exists(dir / "whole.txt"));
    EXPECT_TRUE(log.Contains("Some of the components have empty download URL"));
}

// A component install that would install nothing, or leave a component neither installed nor
// downloaded, installs nothing at all and is an error, never "install complete".
TEST_F(InstallThreadTest, ComponentInstallOfNothingOrOfAPartFails)
{
    struct Case
    {
        const char* name;
        // File name (empty: none, as for a URL ending in "/"), URL and status of each component.
        std::vector<std::tuple<std::string, std::string, ProductStatus>> components;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"every component skipped",
         {{"current.zip", "http://127.0.0.1/current.zip", ProductStatus::UpToDate},
          {"other.zip", "http://127.0.0.1/other.zip", ProductStatus::UpToDate}},
         "was downloaded: there is nothing to install"},
        {"a component URL ending in a slash",
         {{"core.zip", "http://127.0.0.1/core.zip", ProductStatus::InstallerAvailable},
          {"", "http://127.0.0.1/c/", ProductStatus::Unknown}},
         "Component http://127.0.0.1/c/ is unknown: installing the others would update the product only in part"},
        {"a component not downloaded",
         {{"current.zip", "http://127.0.0.1/current.zip", ProductStatus::UpToDate},
          {"core.zip", "http://127.0.0.1/core.zip", ProductStatus::InstallerAvailable},
          {"extras.zip", "http://127.0.0.1/extras.zip", ProductStatus::UpdateNeeded}},
         "Component http://127.0.0.1/extras.zip is update needed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        WriteZip(dir / "whole.zip", {{"whole.txt", "whole"}});
        WriteZip(dir / "core.zip", {{"core.txt", "core"}});
        Installer record = MakeRecord(dir / "whole.zip");
        record.silent = true;
        record.destinationDirectory = dir / "installed";
        for (const auto& [file, url, status] : c.components)
        {
            record.components.push_back(MakeComponent(file.empty() ? "" : dir / file, status));
            record.components.back().downloadUrl = url;
        }
        ASSERT_TRUE(record.IsComponentMode());

        LogCapture log;
        InstallAndWait(record);
        log.Stop();
        EXPECT_EQ(ProductStatus::Error, record.status.load());
        EXPECT_FALSE(fs::exists(dir / "installed")) << "nothing is installed";
        EXPECT_TRUE(log.Contains(c.reason)) << log.Stop();
    }
}

// The install takes the form the download was made in, whatever silent says when it starts.
TEST_F(InstallThreadTest, KeptComponentModeDecidesWhatIsInstalled)
{
    struct Case
    {
        const char* name;
        bool silentAtDownload;
        bool silentAtInstall;
        ProductStatus coreStatus;
        const char* installed;
        const char* notInstalled;
    };
    const Case cases[] = {
        {"whole installer downloaded, silent install", false, true, ProductStatus::UpdateNeeded, "whole.txt",
         "core.txt"},
        {"components downloaded, install opened for the user", true, false, ProductStatus::InstallerAvailable,
         "core.txt", "whole.txt"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        WriteZip(dir / "whole.zip", {{"whole.txt", "whole"}});
        WriteZip(dir / "core.zip", {{"core.txt", "core"}});
        Installer record = MakeRecord(dir / "whole.zip");
        record.destinationDirectory = dir / "installed";
        record.components.push_back(MakeComponent(dir / "current.zip", ProductStatus::UpToDate));
        record.components.push_back(MakeComponent(dir / "core.zip", c.coreStatus));
        record.silent = c.silentAtDownload;
        record.KeepComponentMode();
        record.silent = c.silentAtInstall;

        InstallAndWait(record);
        EXPECT_EQ(ProductStatus::InstallComplete, record.status.load());
        EXPECT_TRUE(fs::exists(dir.FsPath() / "installed" / c.installed));
        EXPECT_FALSE(fs::exists(dir.FsPath() / "installed" / c.notInstalled));
    }
}

// The worker is held inside an install: opening a FIFO blocks until the test writes to it.
class BlockedWorker
{
public:
    explicit BlockedWorker(const TemporaryDirectory& dir) : m_fifo(dir / "blocker.zip"), m_record()
    {
        EXPECT_EQ(0, mkfifo(m_fifo.c_str(), 0600));
        m_record.installerPath = m_fifo;
        m_record.status = ProductStatus::InstallInProgress;
        m_record.progress = 0.5;
    }

    Installer& Record() { return m_record; }

    // Lets the install go on by writing what is not a zip archive.
    void Release()
    {
        std::ofstream out(m_fifo, std::ios::binary);
        out << "this is not a zip archive";
    }

private:
    std::string m_fifo;
    Installer m_record;
};

TEST_F(InstallThreadTest, PendingQueueHoldsExactly128Records)
{
    TemporaryDirectory dir;
    BlockedWorker blocker(dir);
    InstallThread& thread = InstallThread::Instance();
    ASSERT_TRUE(thread.PushInstaller(&blocker.Record()));
    // Once the worker has taken the blocker it stays inside its install.
    ASSERT_TRUE(WaitFor([&] { return blocker.Record().progress.load() == -1.0; }));

    std::vector<std::unique_ptr<Installer>> records;
    for (int i = 0; i <= 128; ++i)
    {
        records.push_back(std::make_unique<Installer>());
        records.back()->installerPath = dir / ("record-" + std::to_string(i) + ".zip");
        records.back()->status = ProductStatus::UpToDate;
    }
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(thread.PushInstaller(records[i].get())) << i;

    LogCapture log;
    EXPECT_FALSE(thread.PushInstaller(records[128].get()));
    log.Stop();
    EXPECT_TRUE(log.Contains("Installer command for " + dir / "record-128.zip" + " failed to be pushed in the queue."));

    blocker.Release();
    // The blocker comes back first, then the first pending record: a slot is free again.
    std::vector<Installer*> back;
    ASSERT_TRUE(WaitFor([&] {
        while (Installer* done = thread.PopFinishedInstaller())
            back.push_back(done);
        return back.size() >= 2;
    }));
    EXPECT_EQ(&blocker.Record(), back[0]);
    EXPECT_EQ(ProductStatus::Error, blocker.Record().status.load());
    EXPECT_EQ(records[0].get(), back[1]);
    EXPECT_TRUE(thread.PushInstaller(records[128].get()));
}

TEST_F(InstallThreadTest, StoppingWaitsForTheInstallInProgress)
{
    TemporaryDirectory dir;
    BlockedWorker blocker(dir);
    ASSERT_TRUE(InstallThread::Instance().PushInstaller(&blocker.Record()));
    ASSERT_TRUE(WaitFor([&] { return blocker.Record().progress.load() == -1.0; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        InstallThread::Kill();
        stopped = true;
    });
    // Still inside the install: the record is not decided yet.
    EXPECT_EQ(ProductStatus::InstallInProgress, blocker.Record().status.load());
    blocker.Release();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    // The install ran to its end before the worker was joined.
    EXPECT_EQ(ProductStatus::Error, blocker.Record().status.load());
}

// Archives whose entries would land outside the destination are refused as a whole.
struct EscapeCase
{
    const char* label;
    std::vector<ZipEntry> entries;
};

class ZipEscapeTest : public testing::TestWithParam<EscapeCase>
{
};

TEST_P(ZipEscapeTest, ArchiveIsRefusedAndNothingIsWritten)
{
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "base" / "dest";
    fs::create_directories(destination);
    fs::create_directories(dir.FsPath() / "outside");
    fs::create_symlink(dir.FsPath() / "outside", destination / "link-out");

    std::vector<ZipEntry> entries = GetParam().entries;
    entries.insert(entries.begin(), ZipEntry{"good.txt", "fine"});
    const std::string archive = dir / "evil.zip";
    WriteZip(archive, entries);

    EXPECT_FALSE(UnpackArchive(archive, destination.string()));
    EXPECT_FALSE(fs::exists(destination / "good.txt")) << "nothing is extracted from a refused archive";
    EXPECT_TRUE(fs::is_empty(dir.FsPath() / "outside"));
    EXPECT_FALSE(fs::exists(dir.FsPath() / "base" / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir.FsPath() / "evil.txt"));
}

INSTANTIATE_TEST_SUITE_P(Entries, ZipEscapeTest,
                         testing::Values(EscapeCase{"parent", {{"../evil.txt", "x"}}},
                                         EscapeCase{"nestedParent", {{"sub/../../evil.txt", "x"}}},
                                         EscapeCase{"backslashParent", {{"sub\\..\\..\\evil.txt", "x"}}},
                                         EscapeCase{"absolute", {{"/tmp/velmora-evil-absolute.txt", "x"}}},
                                         EscapeCase{"throughExistingLink", {{"link-out/evil.txt", "x"}}}),
                         [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.label); });

TEST(UnpackArchive, NothingIsWrittenThroughALink)
{
    TemporaryDirectory dir;
    const fs::path destination = dir.FsPath() / "dest";
    fs::create_directories(dir.FsPath() / "outside");
    fs::create_directories(destination / "Versions" / "A");
    fs::create_directory_symlink("Versions/A", destination / "Current");
    struct Case
    {
        const char* label;
        std::vector<ZipEntry> entries;
    };
    const std::vector<Case> cases = {
        {"archive's link out", {{"link", (dir.FsPath() / "outside").string(), true}, {"link/evil.txt", "x"}}},
        {"archive's link inside", {{"link", "Versions/A", true}, {"link/lib.txt", "x"}}},
        {"destination's link inside", {{"Current/lib.txt", "lib"}}},
        {"destination's link as a folder entry", {{"Current/", ""}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::vector<ZipEntry> entries = c.entries;
        entries.push_back({"kept.txt", "kept"});
        const std::string archive = dir / "through.zip";
        WriteZip(archive, entries);
        EXPECT_FALSE(UnpackArchive(archive, destination.string()));
        EXPECT_TRUE(fs::is_empty(dir.FsPath() / "outside"));
        EXPECT_TRUE(fs::is_empty(destination / "Versions/A"));
        EXPECT_TRUE(fs::is_symlink(destination / "Current"));
        EXPECT_FALSE(fs::exists(destination / "kept.txt")) << "nothing of the archive is installed";
    }
}

TEST(UnpackArchive, MissingArchiveFails)
{
    TemporaryDirectory dir;
    EXPECT_FALSE(UnpackArchive(dir / "missing.zip", dir / "dest"));
}

TEST(UnpackArchive, FailureSaysWhy)
{
    TemporaryDirectory dir;
    WriteFile(dir / "not-a-zip.zip", "plain text");
    WriteZip(dir / "escape.zip", {{"../outside.txt", "x"}});
    struct Case
    {
        std::string archive;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {dir / "missing.zip", "Cannot open \"" + dir / "missing.zip" + "\""},
        {dir / "not-a-zip.zip", "\"" + dir / "not-a-zip.zip" + "\" is not a zip archive"},
        {dir / "escape.zip", "Archive entry \"../outside.txt\" would land outside \"" + dir / "dest" + "\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.archive);
        const Velmora::Result result = UnpackArchive(c.archive, dir / "dest");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.reason, c.reason);
    }
}

class SilentCommandTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* home = std::getenv("HOME"))
            m_home = home, m_hadHome = true;
        if (const char* tools = std::getenv("VELMORA_TOOL_DIR"))
            m_tools = tools, m_hadTools = true;
        setenv("VELMORA_TOOL_DIR", "/opt/Updater.app/Contents/Tools", 1);
    }
    void TearDown() override
    {
        m_hadHome ? setenv("HOME", m_home.c_str(), 1) : unsetenv("HOME");
        m_hadTools ? setenv("VELMORA_TOOL_DIR", m_tools.c_str(), 1) : unsetenv("VELMORA_TOOL_DIR");
    }

private:
    std::string m_home, m_tools;
    bool m_hadHome = false, m_hadTools = false;
};

TEST_F(SilentCommandTest, RequestWithAndWithoutHome)
{
    Velmora::IPC::InstallRequest request;
    std::string line;
    setenv("HOME", "/home/user name", 1);
    ASSERT_TRUE(ComposeSilentInstallRequest("/Volumes/updatemanager/My Product.pkg", request));
    ASSERT_TRUE(request.ToWire(line));
    EXPECT_EQ("HOME=\"/home/user name\" \"/opt/Updater.app/Contents/Tools/installer\" -verboseR -target / -pkg "
              "\"/Volumes/updatemanager/My Product.pkg\"",
              line);

    unsetenv("HOME");
    ASSERT_TRUE(ComposeSilentInstallRequest("/tmp/P.pkg", request));
    ASSERT_TRUE(request.ToWire(line));
    EXPECT_EQ("\"/opt/Updater.app/Contents/Tools/installer\" -verboseR -target / -pkg \"/tmp/P.pkg\"", line);
}

TEST_F(SilentCommandTest, ShellCharactersAreRefusedBeforeTheHelperIsAsked)
{
    setenv("HOME", "/home/user", 1);
    constexpr bool silent = true;
    Velmora::IPC::InstallRequest request;
    for (const char* package : {"/tmp/a\"b.pkg", "/tmp/a\\b.pkg", "/tmp/$(id).pkg", "/tmp/`id`.pkg"})
    {
        EXPECT_FALSE(ComposeSilentInstallRequest(package, request)) << package;
        EXPECT_FALSE(RunPackage(package, silent)) << package;
    }
    setenv("HOME", "/home/$USER", 1);
    EXPECT_FALSE(ComposeSilentInstallRequest("/tmp/P.pkg", request));
}

} // namespace
