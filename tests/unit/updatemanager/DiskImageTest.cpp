#include "DiskImage.h"
#include "InstallTestHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Velmora::UpdateManager;
using namespace InstallTest;

namespace
{

struct TypeCase
{
    const char* fileName;
    const char* confirmation; // nullptr: no confirmation file
    const char* expected;
};

class InstallerTypeTest : public testing::TestWithParam<TypeCase>
{
};

TEST_P(InstallerTypeTest, ConfirmationFirstThenFileName)
{
    TemporaryDirectory dir;
    const TypeCase& c = GetParam();
    const std::string path = dir / c.fileName;
    WriteFile(path, "installer");
    if (c.confirmation)
        WriteFile(path + ".confirm", c.confirmation);
    EXPECT_EQ(c.expected, GetInstallerType(path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerTypeTest,
    testing::Values(TypeCase{"Product.dmg", nullptr, ".dmg"}, TypeCase{"Product.DMG", nullptr, ".DMG"},
                    TypeCase{"archive.tar.gz", nullptr, ".gz"}, TypeCase{"noextension", nullptr, ""},
                    TypeCase{"download", R"({"size": 9, "checksum": "ab", "extension": ".dmg"})", ".dmg"},
                    TypeCase{"Product.zip", R"({"extension": ""})", ".zip"},
                    TypeCase{"Product.zip", R"({"extension": 5})", ".zip"},
                    TypeCase{"Product.zip", R"({"size": 9})", ".zip"},
                    TypeCase{"Product.zip", R"([".dmg"])", ".zip"},
                    TypeCase{"Product.zip", "not json at all", ".zip"}));

TEST(InstallerType, DotNamesAndMissingFilesHaveNoType)
{
    EXPECT_EQ("", GetInstallerType("/some/folder/."));
    EXPECT_EQ("", GetInstallerType("/some/folder/.."));
    EXPECT_EQ(".pkg", GetInstallerType("/no/such/folder/Product.pkg"));
    EXPECT_EQ("", GetInstallerType("/some.folder/file"));
}

TEST(MountPoint, FirstFreeCandidateWithCounter)
{
    TemporaryDirectory dir;
    const std::string base = dir / "updatemanager";
    EXPECT_EQ(base, MakeMountPoint(base));

    fs::create_directory(base);
    fs::create_directory(base + "-1");
    EXPECT_EQ(base + "-2", MakeMountPoint(base));

    // Anything at the path counts as taken, not only folders.
    WriteFile(base + "-2", "");
    EXPECT_EQ(base + "-3", MakeMountPoint(base));
}

TEST(FindFileWithExtension, FirstTopLevelRegularFile)
{
    TemporaryDirectory volume;
    WriteFile(volume / "Read Me.pdf", "notes");
    WriteFile(volume / "Product.pkg", "package");
    WriteFile(volume / "Sub/Inner.pkg", "package");

    LogCapture log;
    EXPECT_EQ(volume / "Product.pkg", FindFileWithExtension(volume.Path(), "pkg"));
    log.Stop();
    EXPECT_TRUE(log.Contains(volume / "Product.pkg" + " has  the extension pkg"));
}

TEST(FindFileWithExtension, IgnoresFoldersAndSubfolders)
{
    TemporaryDirectory volume;
    fs::create_directories(volume.FsPath() / "Product.pkg" / "Contents");
    WriteFile(volume / "Sub/Inner.pkg", "package");
    WriteFile(volume / "Read Me.pdf", "notes");
    WriteFile(volume / "pkg", "no dot, no match");

    LogCapture log;
    EXPECT_EQ("", FindFileWithExtension(volume.Path(), "pkg"));
    log.Stop();
    EXPECT_TRUE(log.Contains(volume / "Read Me.pdf" + " does not have  the extension pkg"));
    EXPECT_FALSE(log.Contains("Product.pkg"));
}

TEST(FindFileWithExtension, MissingFolderGivesEmptyText)
{
    TemporaryDirectory dir;
    EXPECT_EQ("", FindFileWithExtension(dir / "missing", "pkg"));
}

TEST(MountDiskImage, RefusesWhatIsNotAnImageFile)
{
    TemporaryDirectory dir;
    fs::create_directory(dir.FsPath() / "folder.dmg");
    const std::string mountPoint = dir / "volume";

    LogCapture log;
    EXPECT_FALSE(MountDiskImage(dir / "folder.dmg", mountPoint));
    EXPECT_FALSE(MountDiskImage(dir / "missing.dmg", mountPoint));
    log.Stop();
    EXPECT_TRUE(log.Contains("Mounting installer."));
    EXPECT_TRUE(log.Contains("\"" + dir / "folder.dmg" + "\" is not a valid file and cannot be mounted"));
    EXPECT_TRUE(log.Contains("\"" + dir / "missing.dmg" + "\" is not a valid file and cannot be mounted"));
    EXPECT_FALSE(log.Contains("attach"));
    EXPECT_FALSE(fs::exists(mountPoint));
}

TEST(MountDiskImage, RefusesAMountPointThatExists)
{
    TemporaryDirectory dir;
    WriteFile(dir / "Product.dmg", "image");
    fs::create_directory(dir.FsPath() / "volume");

    LogCapture log;
    EXPECT_FALSE(MountDiskImage(dir / "Product.dmg", dir / "volume"));
    log.Stop();
    EXPECT_TRUE(log.Contains("The target directory \"" + dir / "volume" + "\" already exists "));
    EXPECT_FALSE(log.Contains("attach"));
}

TEST(UnmountDiskImage, MissingMountPointIsOnlyLogged)
{
    TemporaryDirectory dir;
    // A quote and an ampersand in the path show the quoted form of log lines.
    const std::string mountPoint = dir / "vol\"ume&1";
    LogCapture log;
    UnmountDiskImage(mountPoint);
    log.Stop();
    EXPECT_TRUE(log.Contains("Cannot unmount \"" + dir / "vol&\"ume&&1" + "\" because the directory does not exist"));
}

} // namespace

namespace
{

// A name longer than any file system allows: examining it is an error, not "missing".
const std::string kUnexaminable = "/tmp/" + std::string(300, 'n');

TEST(DiskImageErrors, FileSystemErrorsAreCaughtAndLogged)
{
    LogCapture log;
    EXPECT_FALSE(MountDiskImage(kUnexaminable + ".dmg", "/tmp/velmora-never-mounted"));
    UnmountDiskImage(kUnexaminable);
    EXPECT_EQ("", FindFileWithExtension(kUnexaminable, "pkg"));
    log.Stop();
    EXPECT_TRUE(log.Contains("Failed to mount volume for installer: "));
    EXPECT_TRUE(log.Contains("Failed to unmount\"" + kUnexaminable + "\": "));
    EXPECT_TRUE(log.Contains("Error when trying to find file with extension pkg in directory \"" + kUnexaminable + "\" : "));
}

TEST(DiskImageErrors, MountPointErrorReachesTheCaller)
{
    EXPECT_THROW(MakeMountPoint(kUnexaminable), fs::filesystem_error);
}

} // namespace
