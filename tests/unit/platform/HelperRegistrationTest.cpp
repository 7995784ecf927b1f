#include "ChannelTestSupport.h"

#include "HelperRegistration.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Velmora::Platform;

TEST(HelperRegistrationTest, ClientRecordIsReadStrictly)
{
    Velmora::Testing::ScopedPrivateDirectory tools("VELMORA_HELPER_TOOLS_DIR");
    struct Case
    {
        const char* name;
        std::string text;
        bool valid;
        std::string executable;
        uid_t uid;
    };
    const std::vector<Case> cases = {
        {"both lines", "executable=/opt/Updater.app/Contents/MacOS/updater\nuid=1000\n", true,
         "/opt/Updater.app/Contents/MacOS/updater", 1000},
        {"root client", "uid=0\nexecutable=/bin/x\n", true, "/bin/x", 0},
        {"relative executable", "executable=updater\nuid=1000\n", false, "", 0},
        {"no uid", "executable=/bin/x\n", false, "", 0},
        {"uid with junk", "executable=/bin/x\nuid=10x\n", false, "", 0},
        {"negative uid", "executable=/bin/x\nuid=-1\n", false, "", 0},
        {"empty", "", false, "", 0},
    };
    const std::string path = tools.Path() + "/record";
    for (const Case& c : cases)
    {
        std::ofstream(path, std::ios::trunc) << c.text;
        HelperClient client;
        EXPECT_EQ(c.valid, ReadHelperClient(path, client)) << c.name;
        if (c.valid)
        {
            EXPECT_EQ(c.executable, client.executable) << c.name;
            EXPECT_EQ(c.uid, client.uid) << c.name;
        }
    }
    HelperClient client;
    EXPECT_FALSE(ReadHelperClient(tools.Path() + "/missing", client));
}

TEST(HelperRegistrationTest, FilesLiveBesideTheInstalledExecutable)
{
    Velmora::Testing::ScopedPrivateDirectory tools("VELMORA_HELPER_TOOLS_DIR");
    const HelperFiles files = HelperFiles::ForLabel("com.Velmora.InstallHelper");
    EXPECT_EQ(tools.Path() + "/com.Velmora.InstallHelper", files.executable);
    EXPECT_EQ(files.executable + "-Info.plist", files.propertyList);
    EXPECT_EQ(files.executable + ".client", files.clientRecord);
}

TEST(HelperRegistrationTest, NoRunningHelperNeedsNoStopping)
{
    Velmora::Testing::ScopedPrivateDirectory tools("VELMORA_HELPER_TOOLS_DIR");
    EXPECT_TRUE(StopInstalledHelper("com.Velmora.InstallHelper"));
    // A pid file naming some other program (ourselves) is not signalled.
    std::ofstream(HelperFiles::ForLabel("com.Velmora.InstallHelper").pidFile) << ::getpid() << "\n";
    EXPECT_TRUE(StopInstalledHelper("com.Velmora.InstallHelper"));
}

TEST(HelperRegistrationTest, AuthorizationWithoutPolicyKitFailsForUsers)
{
    Authorization authorization("/nonexistent/pkexec");
    const bool granted = authorization.CopyRights("com.apple.ServiceManagement.blesshelper");
    EXPECT_EQ(::geteuid() == 0, granted);
    EXPECT_FALSE(authorization.NeedsPolicyKit());
}
