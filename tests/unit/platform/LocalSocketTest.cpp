/*
 * Tests the building blocks under the message channel: reading who is at the other end of a
 * socket, connecting by path, mapping service names to socket paths, and finding files relative to
 * the running executable. Temporary directories set through environment variables keep the socket
 * and tool paths away from installed ones.
 */
#include "ChannelTestSupport.h"

#include "BundleResources.h"
#include "LocalSocket.h"
#include "ServicePaths.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace Velmora::Platform;

TEST(LocalSocketTest, PeerCredentialsNameTheConnectingProcess)
{
    int fds[2];
    // Both ends belong to this process, so the peer that is read back must be the test itself.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    PeerCredentials peer;
    ASSERT_TRUE(ReadPeerCredentials(fds[0], peer));
    EXPECT_EQ(::getpid(), peer.pid);
    EXPECT_EQ(::getuid(), peer.uid);
    EXPECT_EQ(OwnExecutable(), peer.executable);
    // Without this check, two empty paths would satisfy the comparison above.
    EXPECT_FALSE(peer.executable.empty());
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(LocalSocketTest, NothingListeningMeansNoConnection)
{
    Velmora::Testing::ScopedPrivateDirectory sockets("VELMORA_SERVICE_DIR");
    EXPECT_EQ(-1, ConnectLocalSocket(ServiceSocketPath("com.Velmora.Nobody", ServiceScope::User)));
    EXPECT_EQ(-1, ConnectLocalSocket(""));
}

TEST(ServicePathsTest, OnlyPlainNamesMapToSockets)
{
    Velmora::Testing::ScopedPrivateDirectory sockets("VELMORA_SERVICE_DIR");
    EXPECT_EQ(sockets.Path() + "/com.Velmora.InstallHelper.sock",
              ServiceSocketPath("com.Velmora.InstallHelper", ServiceScope::Privileged));
    EXPECT_EQ(sockets.Path() + "/a-b_c.sock", ServiceSocketPath("a-b_c", ServiceScope::User));
    for (const char* bad : {"", "../etc/passwd", "a/b", ".hidden", "a b", "x\n"})
        EXPECT_EQ("", ServiceSocketPath(bad, ServiceScope::User)) << bad;
    // The characters are all allowed here; the length is the problem, since a Linux socket address
    // holds 108 bytes of path.
    EXPECT_EQ("", ServiceSocketPath(std::string(200, 'a'), ServiceScope::User));
}

TEST(ServicePathsTest, HelperToolsDirectoryFollowsItsOverride)
{
    Velmora::Testing::ScopedPrivateDirectory tools("VELMORA_HELPER_TOOLS_DIR");
    EXPECT_EQ(tools.Path(), HelperToolsDirectory());
}

TEST(BundleResourcesTest, LookupStartsFromTheExecutable)
{
    EXPECT_EQ(OwnExecutable().substr(0, OwnExecutable().find_last_of('/')), BundleExecutableDirectory());
    std::string path;
    EXPECT_FALSE(FindBundleResource("../MacOS", path));
    EXPECT_FALSE(FindBundleResource("", path));
}
