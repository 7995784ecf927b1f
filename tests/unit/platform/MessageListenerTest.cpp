/*
 * Tests who owns a service's socket path and what a listener accepts as a ready-made descriptor.
 * Listeners in the fixture tests share one service name, so they compete for one path, and the
 * name in a reply tells which of them serves it. Further tests hand over descriptors of the wrong
 * sort and count open descriptors to find leaks. The activation tests fork a child for each case,
 * which arranges descriptor 3 and the LISTEN_ variables, calls TakeActivationSocket and reports
 * through its exit status.
 */
#include "ChannelTestSupport.h"

#include "LocalSocket.h"
#include "LogCapture.h"
#include "MessageConnection.h"
#include "MessageListener.h"
#include "ServicePaths.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace Velmora::Platform;
using Velmora::Testing::Collector;
using Velmora::Testing::ScopedPrivateDirectory;

namespace
{

const char* const kService = "com.Velmora.ListenerTest";

// A listener whose replies name it, so a test can tell which instance answered.
std::unique_ptr<MessageListener> NamedListener(const std::string& name)
{
    auto listener = std::make_unique<MessageListener>(kService, ServiceScope::User);
    // The name is captured by value because the handler is called long after this function's
    // argument may be gone.
    listener->SetRequestHandler([name](const PeerCredentials&, const MessageDictionary&, MessageDictionary& reply) {
        reply.SetString("from", name);
        return MessageListener::Outcome::Reply;
    });
    return listener;
}

// The name of the instance that answers the service, or "error" when none does.
std::string WhoAnswers()
{
    return Velmora::Testing::WhoAnswers(kService);
}

bool Exists(const std::string& path)
{
    // lstat looks at the directory entry itself, so a socket file counts as existing even when
    // nobody listens on it.
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

// The path must leave at least one byte of sun_path free: memcpy copies no terminator, and the
// zeroed structure supplies it.
sockaddr_un AddressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return address;
}

// A Unix socket of the given type bound at path (an empty path: a kernel-chosen abstract name),
// listening if asked.
enum class Listen
{
    No,
    Yes,
};

int BoundSocket(const std::string& path, int type, Listen listening)
{
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_un address = AddressOf(path);
    // Passing only the family's size is what makes Linux pick a free abstract name. With the full
    // size, an empty path would mean one fixed name made of zero bytes, and a second such socket
    // could not be bound.
    const socklen_t length = path.empty() ? sizeof(sa_family_t) : sizeof(address);
    // listen is tried only when asked for, which lets the same helper make datagram sockets, where
    // listen would fail.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        (listening == Listen::Yes && ::listen(fd, 8) != 0))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

int InternetListeningSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays 0, so the kernel picks a free one and parallel runs do not collide. If socket
    // failed, this block is skipped and its -1 is returned below.
    if (fd >= 0 &&
        (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

class MessageListenerTest : public ::testing::Test
{
protected:
    // Members are initialised in the order of declaration, so the private directory is set up
    // before m_path is computed. Keep this one first.
    ScopedPrivateDirectory m_sockets{"VELMORA_SERVICE_DIR"};
    const std::string m_path = ServiceSocketPath(kService, ServiceScope::User);
};

} // namespace

TEST_F(MessageListenerTest, SecondInstanceIsRefusedWhileTheFirstServes)
{
    auto first = NamedListener("first");
    ASSERT_TRUE(first->Start());
    {
        // Declared before the second listener, so it captures the refusal and is still there while
        // that listener is destroyed.
        Velmora::Test::LogCapture log("install debug\n");
        auto second = NamedListener("second");
        EXPECT_FALSE(second->Start());
        EXPECT_TRUE(log.Contains("another instance answers at " + m_path)) << log.Text();
    } // the refused instance going away leaves the first one's socket alone
    EXPECT_TRUE(Exists(m_path));
    EXPECT_EQ("first", WhoAnswers());
}

TEST_F(MessageListenerTest, LeftoverFileNobodyAnswersOnIsReplaced)
{
    struct Leftover
    {
        const char* name;
        bool (*make)(const std::string& path);
    };
    const Leftover leftovers[] = {
        {"socket of a killed instance",
         [](const std::string& path) {
             // Closing a bound Unix socket does not remove its file. What is left is a path that
             // refuses connections, just as after a killed process.
             const int fd = BoundSocket(path, SOCK_STREAM, Listen::Yes);
             return fd >= 0 && ::close(fd) == 0;
         }},
        {"plain file", [](const std::string& path) { return Velmora::Test::WriteFile(path, "junk"); }},
    };
    for (const Leftover& leftover : leftovers)
    {
        SCOPED_TRACE(leftover.name);
        // The leftover is made without a listener's help, so the directory has to exist
        // beforehand.
        ASSERT_TRUE(MakeDirectories(m_sockets.Path(), 0755));
        ASSERT_TRUE(leftover.make(m_path));
        auto listener = NamedListener("new");
        ASSERT_TRUE(listener->Start());
        EXPECT_EQ("new", WhoAnswers());
        listener->Stop();
        EXPECT_FALSE(Exists(m_path)) << "Stop removes the socket file it bound";
    }
}

// Unlinking removes only the name: the first listener still holds its socket, but new clients
// cannot reach it. When the second one binds the same path, the file there is no longer the first
// one's to remove, and Stop has to tell the difference.
TEST_F(MessageListenerTest, StopLeavesTheSocketFileOfANewerInstance)
{
    auto displaced = NamedListener("displaced");
    ASSERT_TRUE(displaced->Start());
    // Someone removed the file (or the instance hung): a newer instance takes the name over.
    ASSERT_EQ(0, ::unlink(m_path.c_str()));
    auto newer = NamedListener("newer");
    ASSERT_TRUE(newer->Start());

    displaced->Stop();
    EXPECT_TRUE(Exists(m_path));
    EXPECT_EQ("newer", WhoAnswers());
}

TEST_F(MessageListenerTest, ServesOnAnActivationDescriptor)
{
    ASSERT_TRUE(MakeDirectories(m_sockets.Path(), 0755));
    const int fd = BoundSocket(m_path, SOCK_STREAM, Listen::Yes);
    ASSERT_GE(fd, 0);
    auto listener = NamedListener("activated");
    ASSERT_TRUE(listener->StartOnDescriptor(fd));
    EXPECT_EQ("activated", WhoAnswers());
    // This descriptor would be acceptable by itself, so the refusal can only come from the
    // listener being in use. The empty path keeps it from clashing with the file already bound.
    EXPECT_FALSE(listener->StartOnDescriptor(BoundSocket("", SOCK_STREAM, Listen::Yes))) << "already serving";

    listener->Stop();
    // The file belongs to whoever bound it; the descriptor was the listener's to close.
    EXPECT_TRUE(Exists(m_path));
    // The file is still there, so a failed connect shows that the listening socket behind it was
    // closed.
    EXPECT_LT(ConnectLocalSocket(m_path), 0);
}

TEST_F(MessageListenerTest, ActivationDescriptorMustBeAListeningStreamSocket)
{
    struct Descriptor
    {
        const char* name;
        int (*make)();
    };
    const Descriptor descriptors[] = {
        {"stream socket not listening", [] { return BoundSocket("", SOCK_STREAM, Listen::No); }},
        {"datagram socket", [] { return BoundSocket("", SOCK_DGRAM, Listen::No); }},
        {"internet socket", [] { return InternetListeningSocket(); }},
        {"pipe",
         [] {
             int ends[2];
             if (::pipe2(ends, O_CLOEXEC) != 0)
                 return -1;
             ::close(ends[1]);
             // Only the read end is handed out. A write end left open would spoil the descriptor
             // count at the end of the test.
             return ends[0];
         }},
    };
    // Taken before the first descriptor is made. Each round opens one and the listener has to
    // close it, so a single leak in four rounds makes the final count differ.
    const std::size_t before = Velmora::Testing::OpenDescriptorCount();
    for (const Descriptor& descriptor : descriptors)
    {
        SCOPED_TRACE(descriptor.name);
        const int fd = descriptor.make();
        ASSERT_GE(fd, 0);
        auto listener = NamedListener("never");
        EXPECT_FALSE(listener->StartOnDescriptor(fd));
    }
    EXPECT_EQ(before, Velmora::Testing::OpenDescriptorCount()) << "a refused descriptor is closed all the same";
}

namespace
{

// What systemd would have left at descriptor 3.
enum class Handed
{
    ListeningUnixSocket,
    UnixSocketNotListening,
    InternetSocket,
    Pipe,
    Nothing,
};

struct Activation
{
    const char* name;
    Handed handed;
    const char* pid; // "self", "parent" or nullptr: unset
    // The text for LISTEN_FDS, or nullptr to leave it unset. It is text so that a garbled number
    // can be tried as well.
    const char* count;
    // Whether TakeActivationSocket should return 3; otherwise it should return -1.
    bool activated;
    bool closeOnExec; // descriptor 3 ends up close-on-exec: it was passed to this process
};

// Exit codes of the child that plays the activated service.
enum ChildResult
{
    kAsExpected = 0,
    // The failures run from 10 to 14, so a low status such as 1 is not mistaken for one of them
    // and is described by its number.
    kSetUpFailed = 10,
    kWrongResult,
    kVariablesLeft,
    kNotCloseOnExec,
    kBlocking,
};

// The child's checks cannot report through the parent's test, so its status is turned into words
// here and a failed comparison prints the reason.
std::string Describe(int exitStatus)
{
    switch (exitStatus)
    {
    case kAsExpected:
        return "as expected";
    case kSetUpFailed:
        return "set-up failed";
    case kWrongResult:
        return "wrong result";
    case kVariablesLeft:
        return "activation variables left in the environment";
    case kNotCloseOnExec:
        return "passed socket not close-on-exec";
    case kBlocking:
        return "socket left blocking";
    default:
        return "exit status " + std::to_string(exitStatus);
    }
}

int OpenHanded(Handed handed)
{
    switch (handed)
    {
    case Handed::ListeningUnixSocket:
        return BoundSocket("", SOCK_STREAM, Listen::Yes);
    case Handed::UnixSocketNotListening:
        return BoundSocket("", SOCK_STREAM, Listen::No);
    case Handed::InternetSocket:
        return InternetListeningSocket();
    case Handed::Pipe: {
        int ends[2];
        // The write end stays open until the child exits, which is harmless as nothing here counts
        // descriptors.
        return ::pipe(ends) == 0 ? ends[0] : -1;
    }
    case Handed::Nothing:
        return -1;
    }
    return -1;
}

// Must run in a forked child, since it replaces descriptor 3 and changes the environment. It
// returns the first check that fails, so a later one may be failing too.
int PlayActivatedService(const Activation& activation)
{
    if (activation.handed == Handed::Nothing)
    {
        ::close(3);
    }
    else
    {
        // Inheritable and blocking, as systemd hands it over.
        const int fd = OpenHanded(activation.handed);
        // dup2 gives a copy without close-on-exec, but it is skipped when the socket already
        // landed on 3. Clearing the flag with fcntl covers that case; otherwise the later
        // close-on-exec check could pass on the flag set by BoundSocket.
        if (fd < 0 || (fd != 3 && ::dup2(fd, 3) != 3) || ::fcntl(3, F_SETFD, 0) != 0)
            return kSetUpFailed;
        if (fd != 3)
            ::close(fd);
    }
    if (activation.pid != nullptr)
    {
        // Worked out after the fork, because the child's own id is not known before it. The
        // parent's id stands for variables inherited from a process they were meant for.
        const pid_t pid = std::strcmp(activation.pid, "self") == 0 ? ::getpid() : ::getppid();
        ::setenv("LISTEN_PID", std::to_string(pid).c_str(), 1);
    }
    if (activation.count != nullptr)
        ::setenv("LISTEN_FDS", activation.count, 1);
    ::setenv("LISTEN_FDNAMES", "helper", 1);

    const int fd = TakeActivationSocket();
    if (fd != (activation.activated ? 3 : -1))
        return kWrongResult;
    // Checked whatever the outcome: the variables must be gone even when they named another
    // process or the socket was refused.
    if (std::getenv("LISTEN_PID") != nullptr || std::getenv("LISTEN_FDS") != nullptr ||
        std::getenv("LISTEN_FDNAMES") != nullptr)
        return kVariablesLeft;
    // Sockets passed to this process must not leak into its children, used or not.
    if (activation.closeOnExec && (::fcntl(3, F_GETFD) & FD_CLOEXEC) == 0)
        return kNotCloseOnExec;
    // The socket was handed over blocking, so the flag can only have been set by
    // TakeActivationSocket.
    if (activation.activated && (::fcntl(3, F_GETFL) & O_NONBLOCK) == 0)
        return kBlocking;
    return kAsExpected;
}

} // namespace

TEST(TakeActivationSocketTest, FollowsTheListenProtocol)
{
    // The last two columns differ where descriptor 3 was passed to this process but cannot be
    // used. With a count of "2" the result is -1, yet descriptor 3 must still become
    // close-on-exec. With "1x" no count can be read, and the flag is not checked.
    const Activation activations[] = {
        {"activated", Handed::ListeningUnixSocket, "self", "1", true, true},
        {"variables meant for the parent", Handed::ListeningUnixSocket, "parent", "1", false, false},
        {"no LISTEN_PID", Handed::ListeningUnixSocket, nullptr, "1", false, false},
        {"no LISTEN_FDS", Handed::ListeningUnixSocket, "self", nullptr, false, false},
        {"two sockets", Handed::ListeningUnixSocket, "self", "2", false, true},
        {"garbled count", Handed::ListeningUnixSocket, "self", "1x", false, false},
        {"socket not listening", Handed::UnixSocketNotListening, "self", "1", false, true},
        {"internet socket", Handed::InternetSocket, "self", "1", false, true},
        {"pipe", Handed::Pipe, "self", "1", false, true},
        {"nothing at descriptor 3", Handed::Nothing, "self", "1", false, false},
    };
    for (const Activation& activation : activations)
    {
        SCOPED_TRACE(activation.name);
        // A process for each case keeps the variables and descriptor 3 of one from reaching the
        // next.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(PlayActivatedService(activation));
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is
        // read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ("as expected", Describe(WEXITSTATUS(status)));
    }
}
