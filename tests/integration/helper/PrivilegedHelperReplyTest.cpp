#include "install/PrivilegedHelper.h"

#include "BundleResources.h"
#include "ChannelTestSupport.h"
#include "MessageListener.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace Velmora;

namespace
{

const char* const kLabel = "com.Velmora.InstallHelper";

// What the updater tells the user for each way a helper can fail to install, against a stand-in
// helper of the bundle's version (so nothing is registered) that answers as it is told.
class PrivilegedHelperReplyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the updater trusts a privileged service only when root serves it";
        std::string plist;
        ASSERT_TRUE(Platform::FindBundleResource("InstallHelper-Info.plist", plist)) << "the test runs from its bundle";
        m_version = Platform::ReadBundleVersion(plist);
    }

    void TearDown() override
    {
        m_release.Open();
        if (m_helper)
            m_helper->Stop();
    }

    // Serves GETVERSION; answers an install with answer, or not at all while answer is empty.
    void Serve(const std::string& answer, const Platform::ListenerLimits& limits = Platform::ListenerLimits())
    {
        m_helper = std::make_unique<Platform::MessageListener>(kLabel, Platform::ServiceScope::Privileged);
        m_helper->SetLimits(limits);
        m_helper->SetRequestHandler([this, answer](const Platform::PeerCredentials&,
                                                   const Platform::MessageDictionary& request,
                                                   Platform::MessageDictionary& reply) {
            std::string message;
            request.GetData("message", message);
            if (message == "GETVERSION")
                reply.SetData("message", m_version);
            else if (answer.empty())
                m_release.Pass();
            else
                reply.SetData("message", answer);
            return Platform::MessageListener::Outcome::Reply;
        });
        ASSERT_TRUE(m_helper->Start());
    }

    Testing::ScopedPrivateDirectory m_services{"VELMORA_SERVICE_DIR"};
    Testing::ScopedPrivateDirectory m_tools{"VELMORA_HELPER_TOOLS_DIR"};
    std::string m_version;
    Testing::Gate m_release;
    std::unique_ptr<Platform::MessageListener> m_helper;
};

const Velmora::IPC::InstallRequest kRequest{"", "/opt/Updater.app/Contents/Tools/installer", "/tmp/P.pkg"};

TEST_F(PrivilegedHelperReplyTest, TheHelpersAnswerBecomesTheReason)
{
    struct Case
    {
        const char* answer;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"refused: the package is larger than 8 GiB (1099511627776 bytes)",
         "the helper refused the package: the package is larger than 8 GiB (1099511627776 bytes)"},
        {"failed: the installer exited with status 1",
         "the helper's install failed: the installer exited with status 1"},
        {"unknown request", "the helper did not install the package: unknown request"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.answer);
        Serve(c.answer);
        const Result result = UpdateManager::RunPrivilegedCommand(kRequest);
        EXPECT_FALSE(result);
        EXPECT_EQ(c.reason, result.reason);
        m_helper->Stop();
    }
}

TEST_F(PrivilegedHelperReplyTest, AHelperThatNeverAnswersFailsTheInstallAfterTheReplyTimeOut)
{
    Serve(std::string());
    std::string reply;
    EXPECT_EQ(UpdateManager::PrivilegedOutcome::NoAnswerInTime,
              UpdateManager::RunPrivilegedCommand(kRequest, reply, std::chrono::seconds(1)));
    const Result result = UpdateManager::RunPrivilegedCommand(kRequest, std::chrono::seconds(1));
    EXPECT_FALSE(result);
    EXPECT_EQ("no answer from the privileged helper within 1 s", result.reason);
}

TEST_F(PrivilegedHelperReplyTest, ABusyHelperIsNamedAsBusy)
{
    Platform::ListenerLimits full;
    full.maxConnectionsPerUser = 0;
    Serve("ok", full);
    const Result result = UpdateManager::RunPrivilegedCommand(kRequest);
    EXPECT_FALSE(result);
    EXPECT_EQ("the privileged helper is busy; try again later", result.reason);
}

} // namespace
