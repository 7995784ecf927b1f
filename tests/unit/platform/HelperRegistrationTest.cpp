/*
 * Covers the file locations and preconditions for installing the privileged helper. One pair of
 * tests derives the installed paths from a label and the source paths from the location of the
 * helper's executable. The others check that stopping succeeds when there is no helper to stop,
 * and how authorization ends when the pkexec program does not exist.
 */
#include "ChannelTestSupport.h"

#include "HelperRegistration.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Velmora::Platform;

TEST(HelperRegistrationTest, FilesLiveBesideTheInstalledExecutable)
{
    Velmora::Testing::ScopedPrivateDirectory tools("VELMORA_HELPER_TOOLS_DIR");
    // The override above has to be set first, as the expected paths begin with its directory.
    const HelperFiles files = HelperFiles::ForLabel("com.Velmora.InstallHelper");
    EXPECT_EQ(tools.Path() + "/com.Velmora.InstallHelper", files.executable);
    EXPECT_EQ(files.executable + "-Info.plist", files.propertyList);
    EXPECT_EQ(files.executable + "-installer", files.installerTool);
    EXPECT_EQ(files.executable + "-ReleaseKeys.pem", files.trustedKeys);
}

TEST(HelperRegistrationTest, EverythingInstalledComesFromTheHelpersBundle)
{
    // Whatever the environment says: the tool folder override is for the updater's own tests.
    ::setenv("VELMORA_TOOL_DIR", "/home/user/tools", 1);
    const HelperInstallation installation =
        HelperInstallation::FromBundle("com.Velmora.InstallHelper", "/opt/Updater.app/Contents/MacOS/InstallHelper");
    ::unsetenv("VELMORA_TOOL_DIR");
    EXPECT_EQ("/opt/Updater.app/Contents/MacOS/InstallHelper", installation.sourceExecutable);
    EXPECT_EQ("/opt/Updater.app/Contents/Resources/InstallHelper-Info.plist", installation.sourcePropertyList);
    EXPECT_EQ("/opt/Updater.app/Contents/Tools/installer", installation.sourceInstallerTool);
    EXPECT_EQ("/opt/Updater.app/Contents/Resources/ReleaseKeys.pem", installation.sourceTrustedKeys);
}

TEST(HelperRegistrationTest, NoRunningHelperNeedsNoStopping)
{
    Velmora::Testing::ScopedPrivateDirectory tools("VELMORA_HELPER_TOOLS_DIR");
    // With an empty tools directory there is no pid file, and that counts as success.
    EXPECT_TRUE(StopInstalledHelper("com.Velmora.InstallHelper"));
    // A pid file naming some other program (ourselves) is not signalled.
    std::ofstream(HelperFiles::ForLabel("com.Velmora.InstallHelper").pidFile) << ::getpid() << "\n";
    // The pid in the file is alive but belongs to this test program. A signal sent to it would hit
    // the test run itself.
    EXPECT_TRUE(StopInstalledHelper("com.Velmora.InstallHelper"));
}

TEST(HelperRegistrationTest, AuthorizationWithoutPolicyKitFailsForUsers)
{
    Authorization authorization("/nonexistent/pkexec");
    const bool granted = authorization.CopyRights("com.apple.ServiceManagement.blesshelper");
    // Root is granted the right even though the given pkexec path does not exist; other users are
    // refused. The expectation follows the effective uid, so the test holds for both.
    EXPECT_EQ(::geteuid() == 0, granted);
    EXPECT_FALSE(authorization.NeedsPolicyKit());
}
