#include "PrivilegedHelper.h"

#include "Authorization.h"
#include "BundleResources.h"
#include "HelperRegistration.h"
#include "IPCClient.h"
#include "LocalSocket.h"
#include "ServicePaths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Velmora;

namespace
{

const char* const kLabel = "com.Velmora.InstallHelper";

std::string MakeTemporaryDirectory()
{
    char pattern[] = "/tmp/velmora-helper-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made != nullptr ? made : "";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Alive and not merely waiting to be reaped (the helper's parent is whatever adopted it).
bool IsAlive(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

pid_t RunningHelper()
{
    std::ifstream in(Platform::HelperFiles::ForLabel(kLabel).pidFile);
    long pid = -1;
    in >> pid;
    if (pid <= 0 || !IsAlive(static_cast<pid_t>(pid)))
        return -1;
    return static_cast<pid_t>(pid);
}

bool Exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

// Each case gets private socket, helper and scratch directories and leaves no helper running.
class InstallHelperIntegrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "installing the privileged helper needs root";
        m_services = MakeTemporaryDirectory();
        m_tools = MakeTemporaryDirectory();
        m_scratch = MakeTemporaryDirectory();
        ASSERT_FALSE(m_services.empty() || m_tools.empty() || m_scratch.empty());
        // Other users must reach the sockets (the helper decides whom it serves).
        ::chmod(m_services.c_str(), 0755);
        ::chmod(m_scratch.c_str(), 0777);
        ::setenv("VELMORA_SERVICE_DIR", m_services.c_str(), 1);
        ::setenv("VELMORA_HELPER_TOOLS_DIR", m_tools.c_str(), 1);
        ASSERT_TRUE(Platform::FindBundleResource("InstallHelper-Info.plist", m_bundlePlist))
            << "the test runs from its own bundle";
    }

    void TearDown() override
    {
        if (m_tools.empty())
            return;
        Platform::StopInstalledHelper(kLabel);
        if (HasFailure())
            std::cerr << "helper log:\n" << ReadFile(Platform::HelperFiles::ForLabel(kLabel).logFile);
        std::error_code ignored;
        for (const std::string& dir : {m_services, m_tools, m_scratch})
            std::filesystem::remove_all(dir, ignored);
        ::unsetenv("VELMORA_SERVICE_DIR");
        ::unsetenv("VELMORA_HELPER_TOOLS_DIR");
    }

    std::string Scratch(const std::string& name) const { return m_scratch + "/" + name; }

    std::string AskVersion()
    {
        IPC::IPCClient client("updater", "InstallHelper", 0, true, true);
        std::string reply;
        return IPC::RequestWithReply(client, "GETVERSION", reply) ? std::string("<error>") : reply;
    }

    std::string m_services;
    std::string m_tools;
    std::string m_scratch;
    std::string m_bundlePlist;
};

} // namespace

TEST_F(InstallHelperIntegrationTest, MissingHelperIsRegisteredAndRunsTheCommand)
{
    ASSERT_EQ(-1, RunningHelper());
    const std::string made = Scratch("made");
    EXPECT_TRUE(UpdateManager::RunPrivilegedCommand("touch " + made));
    EXPECT_TRUE(Exists(made));

    const Platform::HelperFiles files = Platform::HelperFiles::ForLabel(kLabel);
    const pid_t helper = RunningHelper();
    ASSERT_GT(helper, 0);
    EXPECT_EQ(files.executable, Platform::ProcessExecutable(helper));
    EXPECT_TRUE(Platform::IsRootOwnedPrivateDirectory(m_tools));
    EXPECT_EQ(UpdateManager::ReadBundleVersion(m_bundlePlist), AskVersion());

    Platform::HelperClient client;
    ASSERT_TRUE(Platform::ReadHelperClient(files.clientRecord, client));
    EXPECT_EQ(Platform::OwnExecutable(), client.executable);
    EXPECT_EQ(0u, client.uid);
    EXPECT_NE(std::string::npos, ReadFile(files.logFile).find("touch " + made)) << "the helper logs what it runs";
}

TEST_F(InstallHelperIntegrationTest, CurrentHelperIsNotRegisteredAgain)
{
    ASSERT_TRUE(UpdateManager::RunPrivilegedCommand("true"));
    const pid_t first = RunningHelper();
    ASSERT_GT(first, 0);
    struct stat before
    {
    };
    ASSERT_EQ(0, ::stat(Platform::HelperFiles::ForLabel(kLabel).executable.c_str(), &before));

    EXPECT_TRUE(UpdateManager::RunPrivilegedCommand("touch " + Scratch("second")));
    EXPECT_TRUE(Exists(Scratch("second")));
    EXPECT_EQ(first, RunningHelper());
    struct stat after
    {
    };
    ASSERT_EQ(0, ::stat(Platform::HelperFiles::ForLabel(kLabel).executable.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "the installed helper was not copied again";
}

TEST_F(InstallHelperIntegrationTest, OutdatedHelperIsReplaced)
{
    // An older helper is running: same program, older property list.
    const std::string oldPlist = Scratch("Old-Info.plist");
    std::ofstream(oldPlist) << "<plist><dict><key>CFBundleVersion</key><string>0.9.0</string></dict></plist>\n";
    Platform::HelperInstallation old;
    old.label = kLabel;
    old.sourceExecutable = Platform::BundleExecutableDirectory() + "/InstallHelper";
    old.sourcePropertyList = oldPlist;
    old.client.executable = Platform::OwnExecutable();
    old.client.uid = 0;
    ASSERT_TRUE(Platform::InstallAndStartHelper(old));
    ASSERT_EQ("0.9.0", AskVersion());
    const pid_t outdated = RunningHelper();
    ASSERT_GT(outdated, 0);

    EXPECT_TRUE(UpdateManager::RunPrivilegedCommand("touch " + Scratch("replaced")));
    EXPECT_TRUE(Exists(Scratch("replaced")));
    const pid_t current = RunningHelper();
    EXPECT_GT(current, 0);
    EXPECT_NE(outdated, current);
    EXPECT_FALSE(IsAlive(outdated)) << "the outdated helper was stopped";
    EXPECT_EQ(UpdateManager::ReadBundleVersion(m_bundlePlist), AskVersion());
}

TEST_F(InstallHelperIntegrationTest, FailingCommandIsReportedAsFailure)
{
    EXPECT_FALSE(UpdateManager::RunPrivilegedCommand("exit 3"));
    EXPECT_FALSE(UpdateManager::RunPrivilegedCommand("kill -9 $$"));
    EXPECT_FALSE(UpdateManager::RunPrivilegedCommand("/nonexistent/installer -pkg x"));
    // The helper keeps serving afterwards.
    EXPECT_TRUE(UpdateManager::RunPrivilegedCommand("true"));
}

TEST_F(InstallHelperIntegrationTest, OtherProgramIsRefusedAndNothingRuns)
{
    ASSERT_TRUE(UpdateManager::RunPrivilegedCommand("true"));
    const std::string target = Scratch("intruder");
    const std::string probe = std::string(HELPER_PROBE) + " 'touch " + target + "'";
    const int status = std::system(probe.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(0, WEXITSTATUS(status));
    EXPECT_FALSE(Exists(target));
    EXPECT_NE(std::string::npos, ReadFile(Platform::HelperFiles::ForLabel(kLabel).logFile).find("refused"))
        << "the helper logs whom it refuses";
    // Its authorised client is still served.
    EXPECT_TRUE(UpdateManager::RunPrivilegedCommand("true"));
}

TEST_F(InstallHelperIntegrationTest, SameProgramRunByAnotherUserIsRefused)
{
    ASSERT_TRUE(UpdateManager::RunPrivilegedCommand("true"));
    const std::string target = Scratch("other-user");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Same executable as the authorised client, but not the user who registered it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        IPC::IPCClient client("updater", "InstallHelper", 0, false, true);
        std::string reply;
        const auto result = IPC::RequestWithReply(client, "run touch " + target, reply);
        ::_exit(!result && reply == "ok" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_FALSE(Exists(target));
}

TEST_F(InstallHelperIntegrationTest, UsersRegisterThroughPolicyKitAndARefusalFails)
{
    // A stand-in for pkexec that notes how it was asked and answers as a dismissed prompt does.
    const std::string asked = Scratch("asked");
    const std::string pkexec = Scratch("pkexec");
    std::ofstream(pkexec) << "#!/bin/sh\necho \"$@\" > " << asked << "\nexit 126\n";
    ASSERT_EQ(0, ::chmod(pkexec.c_str(), 0755));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        Platform::Authorization missing("/nonexistent/pkexec");
        if (missing.CopyRights("com.apple.ServiceManagement.blesshelper"))
            ::_exit(4);
        Platform::Authorization authorization(pkexec);
        if (!authorization.CopyRights("com.apple.ServiceManagement.blesshelper") || !authorization.NeedsPolicyKit())
            ::_exit(5);
        ::_exit(Platform::BlessHelper(kLabel, authorization) ? 6 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(Platform::BundleExecutableDirectory() + "/InstallHelper --register " + Platform::OwnExecutable() + "\n",
              ReadFile(asked));
    EXPECT_EQ(-1, RunningHelper());
}
