/*
 * Exercises the decision UpdateStatus makes for an Installer record: from two versions, the files
 * on disk and the status held before, it derives a new status and a downloaded size. The fixture's
 * helpers build real files, links and confirmation files in a temporary folder, and the tests put
 * those paths into a record, call UpdateStatus and compare the record with the expected outcome.
 * One group of tests treats the installer as a single file, the other treats it as a list of
 * components whose sizes are added up. An installer file has to be written before its
 * confirmation, because the confirmation records the size found on disk.
 */
#include "engine/UpdateStatus.h"

#include "LogCapture.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Velmora::UpdateManager::Installer;
using Velmora::UpdateManager::InstallerComponent;
using Velmora::UpdateManager::ProductStatus;
using Velmora::UpdateManager::ProductStatusText;
using Velmora::UpdateManager::UpdateStatus;
namespace fs = std::filesystem;

namespace
{

// What MakeInstallerFile leaves at the installer path. The two sizes differ so that an expected
// size in a table shows which file was measured.
enum class OnDisk
{
    Nothing,
    Partial4096,
    Full5000,
    EmptyFile,
    Folder,
    SymlinkLoop,   // examining it fails with an error other than "missing"
    MissingParent, // the installer's folder does not exist
};

// Content of the ".confirm" file that MakeConfirmation puts next to the installer. Matching and
// MatchingAsNumber hold the real size, once as a JSON string and once as a JSON number; WrongSize
// is fixed at 4999, one byte short of Full5000.
enum class Confirmation
{
    None,
    Matching,
    WrongSize,
    NotJson,
    MatchingAsNumber,
    RecordsZero,
};

// One row of the single-file table: the versions, the earlier status and the disk state go in, and
// the fields starting at "expected" are compared after the call.
struct WholeCase
{
    const char* name;
    const char* local;
    const char* latest;
    ProductStatus before;
    OnDisk file;
    Confirmation confirm;
    ProductStatus expected;
    // Zero when no partial download is reported, even if a complete file exists; -1 when something
    // is there but its size cannot be read.
    std::int64_t expectedSize;
    // False either because no confirmation was written or because UpdateStatus deleted one that it
    // rejected.
    bool confirmRemains;
    bool expectedResult;
};

// Files are made in a private folder; standard output is captured so the "update_manager" and
// "install" lines the decision writes can be checked.
class UpdateStatusTest : public ::testing::Test
{
protected:
    static void WriteBytes(const fs::path& path, std::size_t count)
    {
        // The stream is closed when the function returns, so the full size is on disk before
        // anything measures it. A count of 0 still creates the file.
        std::ofstream out(path, std::ios::binary);
        out << std::string(count, 'x');
    }

    // Creates the requested state and returns the path to store in the record. The name may
    // contain a subfolder, but that folder must already exist, since nothing here creates it.
    std::string MakeInstallerFile(const std::string& name, OnDisk kind)
    {
        fs::path path = m_dir / name;
        switch (kind)
        {
        case OnDisk::Nothing:
            break;
        case OnDisk::Partial4096:
            WriteBytes(path, 4096);
            break;
        case OnDisk::Full5000:
            WriteBytes(path, 5000);
            break;
        case OnDisk::EmptyFile:
            WriteBytes(path, 0);
            break;
        case OnDisk::Folder:
            fs::create_directory(path);
            break;
        case OnDisk::SymlinkLoop:
            // Two links that point at each other: the path exists as a link, yet following it
            // never reaches a file, so a lookup ends in an error instead of "not found".
            fs::create_symlink(m_dir / (name + ".other"), path);
            fs::create_symlink(path, m_dir / (name + ".other"));
            break;
        case OnDisk::MissingParent:
            // Only the returned path changes; the folder is deliberately not created.
            path = m_dir / "no-such-folder" / name;
            break;
        }
        return path.string();
    }

    // Writes the confirmation for an installer path according to the kind. The real size is read
    // here, so a file written or resized afterwards would no longer match.
    static void MakeConfirmation(const std::string& installerPath, Confirmation kind)
    {
        const std::string path = installerPath + ".confirm";
        std::error_code error;
        // The overload with an error code does not throw when the installer is missing; the size
        // is then recorded as 0.
        const auto size = fs::file_size(installerPath, error);
        const std::string actual = std::to_string(error ? 0 : size);
        switch (kind)
        {
        case Confirmation::None:
            break;
        case Confirmation::Matching:
            // The temporary stream is closed at the end of the statement, so the confirmation is
            // complete before UpdateStatus can read it.
            std::ofstream(path) << "{\n    \"size\": \"" << actual << "\",\n    \"checksum\": \"\",\n"
                                << "    \"extension\": \".dmg\"\n}\n";
            break;
        case Confirmation::WrongSize:
            std::ofstream(path) << "{\"size\": \"4999\", \"checksum\": \"\", \"extension\": \"\"}";
            break;
        case Confirmation::NotJson:
            std::ofstream(path) << "this is not json";
            break;
        case Confirmation::MatchingAsNumber:
            std::ofstream(path) << "{\"size\": " << actual << "}";
            break;
        case Confirmation::RecordsZero:
            std::ofstream(path) << "{\"size\": \"0\"}";
            break;
        }
    }

    // A silent record with one component already up to date and the given others needing one.
    Installer ComponentRecord(const std::vector<std::pair<std::string, OnDisk>>& needingUpdate)
    {
        Installer installer;
        installer.silent = true;
        installer.installerPath = (m_dir / "Whole.dmg").string();
        installer.components.emplace_back("https://h/current.zip", (m_dir / "current.zip").string(), "v1", "v1", false);
        // The 777 bytes belong to the component that needs no update. If they were counted by
        // mistake, a 4096-byte partial download would be reported as 4873.
        WriteBytes(m_dir / "current.zip", 777);
        for (const auto& [name, kind] : needingUpdate)
            installer.components.emplace_back("https://h/" + name, MakeInstallerFile(name, kind), "v1", "v2", false);
        return installer;
    }

    std::string Logged() const { return m_log.Text(); }

    // Must stay declared before m_dir, which is initialised from its path.
    Velmora::Test::TemporaryDirectory m_tempDir;
    fs::path m_dir{m_tempDir.Path()};
    Velmora::Test::LogCapture m_log{"update_manager debug\ninstall debug\n"};
};

// The rows also pin the order of the checks. A running download is kept even with an empty latest
// version, so that check precedes the version check; a missing or unparseable version gives
// Unknown before the files matter, which is why the confirmation in the first row survives. With
// 5000 bytes on disk and "4999" recorded, the confirmation is removed and the status becomes
// DownloadPaused with size 5000. An empty file is not accepted even though the recorded 0 equals
// its size.
const WholeCase kWholeCases[] = {
    {"no latest version", "0.0", "", ProductStatus::Error, OnDisk::Full5000, Confirmation::Matching,
     ProductStatus::Unknown, 0, true, true},
    {"unparseable latest version", "0.0", "1.2-beta", ProductStatus::UpdateNeeded, OnDisk::Nothing, Confirmation::None,
     ProductStatus::Unknown, 0, false, true},
    {"older release", "2.0", "1.9", ProductStatus::Unknown, OnDisk::Partial4096, Confirmation::None,
     ProductStatus::UpToDate, 0, false, true},
    {"same release", "1.2.3", "1.2.3.0", ProductStatus::Unknown, OnDisk::Nothing, Confirmation::None,
     ProductStatus::UpToDate, 0, false, true},
    {"nothing downloaded", "0.0", "1.2.3", ProductStatus::Unknown, OnDisk::Nothing, Confirmation::None,
     ProductStatus::UpdateNeeded, 0, false, true},
    {"folder of the installer missing", "0.0", "1.2.3", ProductStatus::Unknown, OnDisk::MissingParent,
     Confirmation::None, ProductStatus::UpdateNeeded, 0, false, true},
    {"partial download", "0.0", "1.2.3", ProductStatus::Unknown, OnDisk::Partial4096, Confirmation::None,
     ProductStatus::DownloadPaused, 4096, false, true},
    {"partial download stays interrupted", "0.0", "1.2.3", ProductStatus::DownloadInterrupted, OnDisk::Partial4096,
     Confirmation::None, ProductStatus::DownloadInterrupted, 4096, false, true},
    {"confirmed download", "0.0", "1.2.3", ProductStatus::DownloadPaused, OnDisk::Full5000, Confirmation::Matching,
     ProductStatus::InstallerAvailable, 0, true, true},
    {"confirmation with a numeric size", "0.0", "1.2.3", ProductStatus::Unknown, OnDisk::Full5000,
     Confirmation::MatchingAsNumber, ProductStatus::InstallerAvailable, 0, true, true},
    {"confirmation of another size", "0.0", "1.2.3", ProductStatus::InstallerAvailable, OnDisk::Full5000,
     Confirmation::WrongSize, ProductStatus::DownloadPaused, 5000, false, true},
    {"confirmation not readable", "0.0", "1.2.3", ProductStatus::Unknown, OnDisk::Full5000, Confirmation::NotJson,
     ProductStatus::DownloadPaused, 5000, false, true},
    {"confirmation gone", "0.0", "1.2.3", ProductStatus::InstallerAvailable, OnDisk::Full5000, Confirmation::None,
     ProductStatus::DownloadPaused, 5000, false, true},
    {"interrupted and confirmation failing", "0.0", "1.2.3", ProductStatus::DownloadInterrupted, OnDisk::Full5000,
     Confirmation::WrongSize, ProductStatus::DownloadInterrupted, 5000, false, true},
    {"empty file never confirmed", "0.0", "1.2.3", ProductStatus::Unknown, OnDisk::EmptyFile, Confirmation::RecordsZero,
     ProductStatus::DownloadPaused, 0, false, true},
    {"size of a folder unreadable", "0.0", "1.2.3", ProductStatus::Unknown, OnDisk::Folder, Confirmation::None,
     ProductStatus::DownloadPaused, -1, false, true},
    {"download running", "0.0", "1.2.3", ProductStatus::DownloadInProgress, OnDisk::Full5000, Confirmation::Matching,
     ProductStatus::DownloadInProgress, 0, true, true},
    {"download running, nothing on disk", "0.0", "", ProductStatus::DownloadInProgress, OnDisk::Nothing,
     Confirmation::None, ProductStatus::DownloadInProgress, 0, false, true},
    {"installer cannot be examined", "0.0", "1.2.3", ProductStatus::DownloadPaused, OnDisk::SymlinkLoop,
     Confirmation::None, ProductStatus::Error, 0, false, false},
};

} // namespace

// Runs each row against its own installer file; the running index in the name keeps a row from
// seeing files left by an earlier one.
TEST_F(UpdateStatusTest, WholeInstallerTable)
{
    int index = 0;
    for (const WholeCase& c : kWholeCases)
    {
        // Adds the row's name to a failure message, since the expectations do not stop the loop.
        SCOPED_TRACE(c.name);
        Installer installer;
        installer.installerPath = MakeInstallerFile("Product_" + std::to_string(index++) + ".dmg", c.file);
        if (c.file != OnDisk::SymlinkLoop && c.file != OnDisk::MissingParent)
            MakeConfirmation(installer.installerPath, c.confirm);
        installer.status = c.before;
        // A value no row expects, so a row expecting 0 passes only if UpdateStatus really writes
        // the size.
        installer.downloadedSize = 12345;

        EXPECT_EQ(UpdateStatus(installer, c.local, c.latest), c.expectedResult);

        // Comparing the texts makes a failure show status names rather than numbers.
        EXPECT_STREQ(ProductStatusText(installer.status), ProductStatusText(c.expected));
        EXPECT_EQ(installer.downloadedSize, c.expectedSize);
        EXPECT_EQ(fs::exists(installer.installerPath + ".confirm"), c.confirmRemains);
    }
}

// A lookup error other than "missing" must give false, the Error status and a log line, without an
// exception leaving the call. The 300-character name exceeds the usual limit of 255 for one file
// name.
TEST_F(UpdateStatusTest, UnexaminableInstallerIsLoggedNotThrown)
{
    Installer installer;
    installer.productKey = {"PX", "soft"};
    installer.installerPath = (m_dir / std::string(300, 'n')).string(); // name too long to look up
    installer.status = ProductStatus::DownloadPaused;
    EXPECT_FALSE(UpdateStatus(installer, "0.0", "1.0"));
    EXPECT_EQ(installer.status.load(), ProductStatus::Error);
    // Only the fixed start of the line is matched, with the first part of the product key; the
    // text after the colon is left open.
    EXPECT_NE(Logged().find("Could not check the installer files of PX: "), std::string::npos) << Logged();
}

// In component mode the sizes of the components needing an update are added up: 4096 + 5000 gives
// 9096, and a folder counted as -1 beside 5000 gives 4999. A component that cannot be examined
// adds nothing, and the call still returns true, unlike the single-file case.
TEST_F(UpdateStatusTest, ComponentModeCountsComponentsNeedingAnUpdate)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, OnDisk>> components;
        ProductStatus before;
        ProductStatus expected;
        std::int64_t expectedSize;
    };
    const std::vector<Case> cases = {
        {"nothing downloaded",
         {{"a.zip", OnDisk::Nothing}, {"b.zip", OnDisk::Nothing}},
         ProductStatus::Unknown,
         ProductStatus::UpdateNeeded,
         0},
        {"one partial file",
         {{"a.zip", OnDisk::Partial4096}, {"b.zip", OnDisk::Nothing}},
         ProductStatus::Unknown,
         ProductStatus::DownloadPaused,
         4096},
        {"two files",
         {{"a.zip", OnDisk::Partial4096}, {"b.zip", OnDisk::Full5000}},
         ProductStatus::Unknown,
         ProductStatus::DownloadPaused,
         9096},
        {"interrupted stays interrupted",
         {{"a.zip", OnDisk::Partial4096}},
         ProductStatus::DownloadInterrupted,
         ProductStatus::DownloadInterrupted,
         4096},
        {"unreadable size counts -1",
         {{"a.zip", OnDisk::Folder}, {"b.zip", OnDisk::Full5000}},
         ProductStatus::Unknown,
         ProductStatus::DownloadPaused,
         4999},
        {"unexaminable component skipped",
         {{"a.zip", OnDisk::SymlinkLoop}, {"b.zip", OnDisk::Partial4096}},
         ProductStatus::Unknown,
         ProductStatus::DownloadPaused,
         4096},
        {"only unexaminable components",
         {{"a.zip", OnDisk::SymlinkLoop}},
         ProductStatus::DownloadPaused,
         ProductStatus::UpdateNeeded,
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cases reuse the names a.zip and b.zip. Without this, creating the link loop would throw
        // because the folder a.zip from the case before would still be there.
        fs::remove_all(m_dir / "sub");
        Installer installer = ComponentRecord({});
        for (const auto& [name, kind] : c.components)
        {
            // Needed before MakeInstallerFile, which expects the parent folder of "sub/..." to
            // exist.
            fs::create_directories(m_dir / "sub");
            const std::string file = "sub/" + name;
            installer.components.emplace_back("https://h/" + name, MakeInstallerFile(file, kind), "v1", "v2", false);
        }
        // The whole installer is present and confirmed: component mode must not look at it.
        WriteBytes(installer.installerPath, 5000);
        // If the whole installer were consulted, the result would be InstallerAvailable with size
        // 0, which no case expects.
        MakeConfirmation(installer.installerPath, Confirmation::Matching);
        installer.status = c.before;

        EXPECT_TRUE(UpdateStatus(installer, "0.0", "2.0"));

        EXPECT_STREQ(ProductStatusText(installer.status), ProductStatusText(c.expected));
        EXPECT_EQ(installer.downloadedSize, c.expectedSize);
        EXPECT_EQ(installer.components[0].status.load(), ProductStatus::UpToDate);
    }
}

// A component with an empty file path holds the product at UpdateNeeded although a.zip is partly
// downloaded. The 4096 bytes are still reported. With a real path to a missing file instead, as in
// the "one partial file" case above, the status would be DownloadPaused.
TEST_F(UpdateStatusTest, ComponentWithoutFilePathKeepsTheProductNeedingAnUpdate)
{
    Installer installer = ComponentRecord({{"a.zip", OnDisk::Partial4096}});
    installer.components.emplace_back("https://h/c.zip", "", "v1", "v2", false);
    // Stops the test if the added component does not start as Unknown, since the result below is
    // meant to come from that state.
    ASSERT_EQ(installer.components.back().status.load(), ProductStatus::Unknown);

    UpdateStatus(installer, "0.0", "2.0");

    EXPECT_EQ(installer.status.load(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(installer.downloadedSize, 4096);
}

// Statuses stored on components are not trusted as they stand: neither archive is on disk, so both
// return to UpdateNeeded, and the product follows them.
TEST_F(UpdateStatusTest, ComponentStatusesAreDerivedAgain)
{
    Installer installer = ComponentRecord({{"a.zip", OnDisk::Nothing}, {"b.zip", OnDisk::Nothing}});
    // Left over from an earlier install; also what puts the record in component mode.
    installer.components[1].status = ProductStatus::InstallComplete;
    installer.components[2].status = ProductStatus::InstallerAvailable;

    UpdateStatus(installer, "0.0", "2.0");

    EXPECT_EQ(installer.components[0].status.load(), ProductStatus::UpToDate);
    EXPECT_EQ(installer.components[1].status.load(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(installer.components[2].status.load(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(installer.status.load(), ProductStatus::UpdateNeeded);
}

// Covers records that have components but are judged by the whole installer file. In each case
// a.zip is a 4096-byte partial download while the whole installer is complete and confirmed, so
// InstallerAvailable shows that the whole file decided; component mode would not give that status
// here.
TEST_F(UpdateStatusTest, RecordsOutsideComponentModeAreDecidedAsAWhole)
{
    struct Case
    {
        const char* name;
        bool silent;
        bool allNeedingUpdate;
        bool emptyUrl;
        // The empty URL is reported only for a silent record; the last case has the same empty URL
        // without silent and expects no line.
        bool expectUrlLine;
    };
    const Case cases[] = {
        {"not silent", false, false, false, false},
        {"every component waiting for a download", true, true, false, false},
        {"a component without URL", true, false, true, true},
        {"not silent, a component without URL", false, false, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Without clearing, the URL line logged by the third case would still be found in the
        // fourth, which expects none.
        m_log.Clear();
        fs::remove(m_dir / "a.zip");
        Installer installer = ComponentRecord({{"a.zip", OnDisk::Partial4096}});
        installer.silent = c.silent;
        if (c.allNeedingUpdate)
            installer.components.erase(installer.components.begin());
        if (c.emptyUrl)
            installer.components.emplace_back("", (m_dir / "c.zip").string(), "v1", "v2", false);
        WriteBytes(installer.installerPath, 5000);
        // Has to follow the write above, so that the recorded size is 5000.
        MakeConfirmation(installer.installerPath, Confirmation::Matching);

        UpdateStatus(installer, "0.0", "2.0");

        EXPECT_EQ(installer.status.load(), ProductStatus::InstallerAvailable);
        EXPECT_EQ(Logged().find("Some of the components have empty download URL") != std::string::npos, c.expectUrlLine)
            << Logged();
    }
}
