#include "InstallFixtures.h"

#include <gtest/gtest.h>

using namespace InstallTest;
using namespace Velmora::UpdateManager;

namespace
{

class DiskImageTools : public testing::Test
{
protected:
    TemporaryDirectory m_dir;
    ToolFolder m_tools;
    ScopedEnvironment m_toolDir{"VELMORA_TOOL_DIR", m_tools.Path()};
};

TEST_F(DiskImageTools, MountFindAndUnmountAnImage)
{
    WriteFile(m_dir / "content/Read Me.pdf", "notes");
    WriteFile(m_dir / "content/Product.pkg", "package");
    WriteFile(m_dir / "content/Extras/Other.pkg", "package");
    MakeImage(m_dir / "Product.dmg", m_dir.FsPath() / "content");
    const std::string mountPoint = MakeMountPoint(m_dir / "Volumes/updatemanager");

    LogCapture log;
    ASSERT_TRUE(MountDiskImage(m_dir / "Product.dmg", mountPoint));
    EXPECT_EQ(mountPoint + "/Product.pkg", FindFileWithExtension(mountPoint, "pkg"));
    UnmountDiskImage(mountPoint);
    log.Stop();

    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_TRUE(log.Contains("Mounting installer."));
    EXPECT_TRUE(log.Contains(m_tools / "hdiutil" + " attach " + m_dir / "Product.dmg" + " -mountpoint " + mountPoint));
    EXPECT_TRUE(log.Contains("Returned 0"));
    EXPECT_TRUE(log.Contains("\"" + mountPoint + "\" has been succesfully mounted."));
    EXPECT_TRUE(log.Contains("\"" + mountPoint + "\" unmounted succesfully"));
}

TEST_F(DiskImageTools, FailingToolIsReportedWithItsWaitStatus)
{
    m_tools.Replace("hdiutil", "exit 1\n");
    WriteFile(m_dir / "Product.dmg", "image");
    LogCapture log;
    EXPECT_FALSE(MountDiskImage(m_dir / "Product.dmg", m_dir / "volume"));
    log.Stop();
    EXPECT_TRUE(log.Contains("Returned 256"));
    EXPECT_TRUE(log.Contains("Failed to mount \"" + m_dir / "volume" + "\" (returned 256)"));
}

TEST_F(DiskImageTools, SuccessWithoutAVolumeIsAFailure)
{
    m_tools.Replace("hdiutil", "exit 0\n");
    WriteFile(m_dir / "Product.dmg", "image");
    LogCapture log;
    EXPECT_FALSE(MountDiskImage(m_dir / "Product.dmg", m_dir / "volume"));
    log.Stop();
    EXPECT_TRUE(log.Contains("Failed to mount \"" + m_dir / "volume" + "\" (returned 0)"));
    // The folder made for the volume goes again, as after any failed attach.
    EXPECT_FALSE(fs::exists(m_dir / "volume"));
}

TEST_F(DiskImageTools, FolderIsNeverHandedToTheTool)
{
    const std::string ran = m_dir / "hdiutil.ran";
    m_tools.Replace("hdiutil", "touch '" + ran + "'\n");
    fs::create_directory(m_dir.FsPath() / "Product.dmg");
    EXPECT_FALSE(MountDiskImage(m_dir / "Product.dmg", m_dir / "volume"));
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(DiskImageTools, FolderThatIsNoVolumeStays)
{
    WriteFile(m_dir / "folder/keep.txt", "keep");
    LogCapture log;
    UnmountDiskImage(m_dir / "folder");
    log.Stop();
    EXPECT_TRUE(log.Contains("Could not unmount \"" + m_dir / "folder" + "\" (returned 8192)"));
    EXPECT_EQ("keep", ReadFile(m_dir / "folder/keep.txt"));
}

} // namespace
