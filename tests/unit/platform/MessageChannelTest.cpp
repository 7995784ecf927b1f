/*
 * Drives MessageConnection and MessageListener against each other over real local sockets. The
 * fixture starts an echo service in a private directory, tests send requests through Ask, and
 * answers or errors arrive on other threads in Collectors that the test waits on. The cases cover
 * reply order, the different channel errors, damaged frames from either side, and release of
 * threads and descriptors. The privileged tests fork a child under another user to check whom each
 * side believes it is talking to.
 */
#include "ChannelTestSupport.h"

#include "LocalSocket.h"
#include "MessageConnection.h"
#include "MessageFrame.h"
#include "MessageListener.h"
#include "ServicePaths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>

using namespace Velmora::Platform;
using Velmora::Testing::Collector;
using Velmora::Testing::Gate;
using Velmora::Testing::ScopedPrivateDirectory;

namespace
{

const char* const kService = "com.Velmora.ChannelTest";

MessageDictionary Request(const std::string& text)
{
    MessageDictionary message;
    message.SetString("source", "test");
    message.SetData("message", text);
    return message;
}

std::string Payload(const ChannelEvent& event)
{
    std::string text;
    event.message.GetData("message", text);
    return text;
}

// Answers every request with "echo:" + its payload; "drop" closes the connection instead.
class ChannelTest : public ::testing::Test
{
protected:
    // The request handler is installed before Start, so no request can arrive without one. The
    // ASSERT at the end leaves only this helper on failure; the calling test carries on.
    void StartEchoService()
    {
        m_listener = std::make_unique<MessageListener>(kService, ServiceScope::User);
        m_listener->SetRequestHandler(
            [this](const PeerCredentials&, const MessageDictionary& request, MessageDictionary& reply) {
                std::string text;
                request.GetData("message", text);
                ++m_served;
                if (text == "drop")
                    return MessageListener::Outcome::Drop;
                // Holds the handler until the test opens the gate, or at most for the 20 seconds
                // of kHangLimit, which keeps a request unanswered for as long as a test needs.
                if (text == "wait")
                    m_gate.Pass();
                reply.SetData("message", "echo:" + text);
                return MessageListener::Outcome::Reply;
            });
        ASSERT_TRUE(m_listener->Start());
    }

    // The event handler is set before Resume so that no early event is missed. It keeps the bare
    // events pointer, so callers declare that Collector before the connection, which makes it
    // outlive the connection.
    std::unique_ptr<MessageConnection> Connect(Collector<ChannelError>* events = nullptr)
    {
        auto connection = MessageConnection::Create(kService, ServiceScope::User);
        if (events != nullptr)
            connection->SetEventHandler([events](const ChannelEvent& event) { events->Add(event.error); });
        connection->Resume();
        return connection;
    }

    // The callback refers to replies after Ask has returned. Tests often declare that Collector
    // after the connection, so it is destroyed first; they must wait for every answer before
    // leaving the scope.
    static void Ask(MessageConnection& connection, const std::string& text, Collector<ChannelEvent>& replies)
    {
        connection.SendWithReply(Request(text), [&replies](const ChannelEvent& event) { replies.Add(event); });
    }

    // The order of these members matters. The socket directory is set up first and removed last,
    // and the gate and counter outlive the listener, whose handler uses them.
    ScopedPrivateDirectory m_sockets{"VELMORA_SERVICE_DIR"};
    Gate m_gate;
    std::atomic<int> m_served{0};
    std::unique_ptr<MessageListener> m_listener;
};

} // namespace

TEST_F(ChannelTest, RequestGetsItsReply)
{
    StartEchoService();
    auto connection = Connect();
    Collector<ChannelEvent> replies;
    Ask(*connection, "hello", replies);
    ASSERT_TRUE(replies.Wait(1));
    EXPECT_EQ(ChannelError::None, replies.Values()[0].error);
    EXPECT_EQ("echo:hello", Payload(replies.Values()[0]));
}

TEST_F(ChannelTest, CreatingAConnectionContactsNobody)
{
    // The service appears only after the connection was made and resumed.
    auto connection = Connect();
    StartEchoService();
    Collector<ChannelEvent> replies;
    Ask(*connection, "late", replies);
    ASSERT_TRUE(replies.Wait(1));
    EXPECT_EQ("echo:late", Payload(replies.Values()[0]));
}

TEST_F(ChannelTest, MissingServiceMakesTheConnectionInvalid)
{
    Collector<ChannelError> events;
    auto connection = Connect(&events);
    Collector<ChannelEvent> replies;
    Ask(*connection, "anyone?", replies);
    Ask(*connection, "still?", replies);
    // Both requests must be completed with an error; a request queued behind a failed one may not
    // be left waiting.
    ASSERT_TRUE(replies.Wait(2));
    for (const ChannelEvent& reply : replies.Values())
        EXPECT_EQ(ChannelError::ConnectionInvalid, reply.error);
    ASSERT_TRUE(events.Wait(1));
    EXPECT_EQ(ChannelError::ConnectionInvalid, events.Values()[0]);
}

TEST_F(ChannelTest, CancelCompletesPendingRepliesAsInvalid)
{
    StartEchoService();
    Collector<ChannelError> events;
    auto connection = Connect(&events);
    Collector<ChannelEvent> replies;
    Ask(*connection, "wait", replies);
    Ask(*connection, "queued", replies);
    // The gate is still closed, so the service cannot have answered "wait", and it is Cancel that
    // has to complete it.
    connection->Cancel();
    ASSERT_TRUE(replies.Wait(2));
    for (const ChannelEvent& reply : replies.Values())
        EXPECT_EQ(ChannelError::ConnectionInvalid, reply.error);
    ASSERT_TRUE(events.Wait(1));
    EXPECT_EQ(ChannelError::ConnectionInvalid, events.Values()[0]);

    // A cancelled connection stays dead.
    Collector<ChannelEvent> late;
    Ask(*connection, "after", late);
    ASSERT_TRUE(late.Wait(1));
    EXPECT_EQ(ChannelError::ConnectionInvalid, late.Values()[0].error);
    // Lets go of a handler that may still be standing at the gate; otherwise it would stay there
    // until the hang limit.
    m_gate.Open();
}

TEST_F(ChannelTest, ServiceGoingAwayInterruptsTheRequest)
{
    StartEchoService();
    Collector<ChannelError> events;
    auto connection = Connect(&events);
    Collector<ChannelEvent> replies;
    Ask(*connection, "drop", replies);
    ASSERT_TRUE(replies.Wait(1));
    EXPECT_EQ(ChannelError::ConnectionInterrupted, replies.Values()[0].error);
    ASSERT_TRUE(events.Wait(1));
    EXPECT_EQ(ChannelError::ConnectionInterrupted, events.Values()[0]);

    // Interrupted is not the end: the next request connects again.
    Ask(*connection, "again", replies);
    // The Collector keeps earlier answers, so the count is 2 and the new reply has index 1.
    ASSERT_TRUE(replies.Wait(2));
    EXPECT_EQ(ChannelError::None, replies.Values()[1].error);
    EXPECT_EQ("echo:again", Payload(replies.Values()[1]));
}

TEST_F(ChannelTest, StoppingServiceAnnouncesTermination)
{
    StartEchoService();
    Collector<ChannelError> events;
    auto connection = Connect(&events);
    Collector<ChannelEvent> replies;
    // Creating a connection contacts nobody, so one finished exchange is needed first; without it
    // the service would have no peer to tell about its stop.
    Ask(*connection, "hi", replies);
    ASSERT_TRUE(replies.Wait(1));
    m_listener->Stop();
    ASSERT_TRUE(events.Wait(1));
    EXPECT_EQ(ChannelError::TerminationImminent, events.Values()[0]);
}

TEST_F(ChannelTest, ManyRequestsInARow)
{
    StartEchoService();
    auto connection = Connect();
    Collector<ChannelEvent> replies;
    constexpr int kCount = 300;
    // All 300 requests go out without waiting in between. The checks below then demand that
    // answers come back in sending order: values[299] has to be "echo:299".
    for (int i = 0; i < kCount; ++i)
        Ask(*connection, std::to_string(i), replies);
    ASSERT_TRUE(replies.Wait(kCount));
    const auto values = replies.Values();
    for (int i = 0; i < kCount; ++i)
    {
        EXPECT_EQ(ChannelError::None, values[i].error);
        EXPECT_EQ("echo:" + std::to_string(i), Payload(values[i]));
    }
}

TEST_F(ChannelTest, OversizedMessageIsNotSent)
{
    StartEchoService();
    auto connection = Connect();
    Collector<ChannelEvent> replies;
    // One byte of payload over the limit. The error must belong to this request alone, as the
    // small one sent after it on the same connection is still served.
    Ask(*connection, std::string(kMaxFramePayload + 1, 'x'), replies);
    Ask(*connection, "small", replies);
    ASSERT_TRUE(replies.Wait(2));
    EXPECT_EQ(ChannelError::MessageTooLarge, replies.Values()[0].error);
    EXPECT_EQ("echo:small", Payload(replies.Values()[1]));
}

TEST_F(ChannelTest, MalformedFrameClosesOnlyThatPeer)
{
    StartEchoService();
    struct Garbage
    {
        const char* name;
        std::string bytes;
    };
    // A frame starts with a four-byte length, highest byte first. In the last two rows it is 13
    // and 13 bytes do follow (1 + 12, and 1 + 8 + 4), so the length is right and the refusal must
    // come from the content. Explicit counts are needed because the literals contain null
    // characters.
    const std::vector<Garbage> garbage = {
        {"oversized length", std::string("\x7f\xff\xff\xff", 4)},
        {"unknown kind", std::string("\0\0\0\x0d", 4) + "\x42" + std::string(12, '\0')},
        {"bad dictionary", std::string("\0\0\0\x0d", 4) + "\x02" + std::string(8, '\0') + std::string("\0\0\0\x09", 4)},
    };
    for (const Garbage& g : garbage)
    {
        const int fd = ConnectLocalSocket(m_listener->SocketPath());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, g.bytes, -1));
        // The service hangs up on this peer: blocking read until end of stream.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        char byte = 0;
        // A read of 0 is the end of the stream. A reply byte would give 1, and an error -1.
        EXPECT_EQ(0, ::read(fd, &byte, 1)) << g.name;
        ::close(fd);
    }
    // Everyone else is still served.
    auto connection = Connect();
    Collector<ChannelEvent> replies;
    Ask(*connection, "fine", replies);
    ASSERT_TRUE(replies.Wait(1));
    EXPECT_EQ("echo:fine", Payload(replies.Values()[0]));
}

TEST_F(ChannelTest, MalformedReplyInterruptsTheClient)
{
    // A hand-made service that answers with garbage.
    const std::string path = ServiceSocketPath(kService, ServiceScope::User);
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so the copied path is followed by its terminating null.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(0, ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // Has to be listening before the request below is sent, or the client would report a missing
    // service instead of a broken reply.
    ASSERT_EQ(0, ::listen(listenFd, 4));

    auto connection = Connect();
    Collector<ChannelEvent> replies;
    Ask(*connection, "hello", replies);
    const int peer = ::accept(listenFd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const std::string garbage("\xff\xff\xff\xff", 4);
    ASSERT_EQ(static_cast<ssize_t>(garbage.size()), ::write(peer, garbage.data(), garbage.size()));
    ASSERT_TRUE(replies.Wait(1));
    // Interrupted rather than invalid: the service was reached, and only the exchange with it
    // failed.
    EXPECT_EQ(ChannelError::ConnectionInterrupted, replies.Values()[0].error);
    ::close(peer);
    ::close(listenFd);
}

TEST_F(ChannelTest, HandlersRunOffTheCallersThread)
{
    StartEchoService();
    auto connection = Connect();
    Collector<std::thread::id> threads;
    connection->SendWithReply(Request("x"),
                              [&threads](const ChannelEvent&) { threads.Add(std::this_thread::get_id()); });
    ASSERT_TRUE(threads.Wait(1));
    EXPECT_NE(std::this_thread::get_id(), threads.Values()[0]);
}

TEST_F(ChannelTest, ReleasingFromItsOwnHandlerIsSafe)
{
    StartEchoService();
    std::shared_ptr<MessageConnection> connection = Connect();
    Collector<int> done;
    auto* raw = connection.get();
    // The callback owns the holder, and the holder owns the connection. Once the local pointer is
    // reset, that is the only reference left, so the request is sent through the raw pointer and
    // the callback itself ends the connection's life.
    auto holder = std::make_shared<std::shared_ptr<MessageConnection>>(connection);
    connection.reset();
    raw->SendWithReply(Request("x"), [holder, &done](const ChannelEvent&) {
        holder->reset(); // last reference dropped on the connection's own thread
        // Runs after the connection's last reference is gone, so it uses only what the callback
        // captured.
        done.Add(1);
    });
    ASSERT_TRUE(done.Wait(1));
}

TEST_F(ChannelTest, NothingLeaksAfterwards)
{
    // Warm up lazily created process state (the log singleton) before counting.
    {
        StartEchoService();
        auto connection = Connect();
        Collector<ChannelEvent> replies;
        Ask(*connection, "warm", replies);
        ASSERT_TRUE(replies.Wait(1));
        // The listener goes before the baseline is taken, so its threads and descriptors are not
        // counted in it.
        m_listener.reset();
    }
    const std::size_t threads = Velmora::Testing::ThreadCount();
    const std::size_t descriptors = Velmora::Testing::OpenDescriptorCount();
    {
        StartEchoService();
        for (int round = 0; round < 5; ++round)
        {
            // Each round leaves one connection that was answered, dropped and then cancelled, and
            // one that never sent a request. Both are destroyed when the round ends.
            auto connection = Connect();
            auto idle = Connect();
            Collector<ChannelEvent> replies;
            Ask(*connection, "a", replies);
            Ask(*connection, "drop", replies);
            ASSERT_TRUE(replies.Wait(2));
            connection->Cancel();
        }
        m_listener.reset();
    }
    // The counts are read straight after destruction, so threads have to be finished by the time
    // the destructors return, not some time later.
    EXPECT_EQ(threads, Velmora::Testing::ThreadCount());
    EXPECT_EQ(descriptors, Velmora::Testing::OpenDescriptorCount());
}

// Both directions of the privileged check need two users: root here, "nobody" in a child.
class PrivilegedChannelTest : public ChannelTest
{
protected:
    // The skip also keeps the test body from running. The directory comes from mkdtemp and is open
    // to its owner only, so it is opened up for the other user to reach or create sockets in it.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as two users";
        ::chmod(m_sockets.Path().c_str(), 0777);
    }

    // The group has to change first: once the uid is given up, the process may no longer change
    // its gid.
    static bool BecomeNobody() { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }

    // A child that hangs is killed so that the test fails instead of hanging with it.
    static int ExitStatusOf(pid_t child)
    {
        // 300 polls of 100 ms give the child about 30 seconds. A child that dies from a signal
        // yields -1, which cannot pass for a clean exit of 0.
        for (int waited = 0; waited < 300; ++waited)
        {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            ::usleep(100 * 1000);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
};

TEST_F(PrivilegedChannelTest, UserTrustsAServiceRunByRoot)
{
    // Forked before the listener starts its threads: a child forked from a threaded process may
    // inherit a lock held by another thread (the sanitizers' allocator lock in particular).
    int go[2];
    ASSERT_EQ(0, ::pipe(go));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(go[1]);
        char byte = 0;
        // Blocks until the parent's listener is up. The child closed its own copy of the write
        // end, so a parent that dies ends this read with 0 and the child leaves with 3, distinct
        // from the 1 used for a wrong answer.
        if (::read(go[0], &byte, 1) != 1 || !BecomeNobody())
            ::_exit(3);
        auto connection = MessageConnection::Create(kService, ServiceScope::Privileged);
        connection->Resume();
        Collector<ChannelEvent> replies;
        connection->SendWithReply(Request("hi"), [&replies](const ChannelEvent& event) { replies.Add(event); });
        // The text carries the uid that the listener saw, so a match shows both that the client
        // accepted the root service and that the service recognised the client as 65534.
        const bool answered = replies.Wait(1) && Payload(replies.Values()[0]) == "uid 65534";
        // _exit runs no destructors, so the connection is released by hand.
        connection.reset();
        ::_exit(answered ? 0 : 1);
    }
    ::close(go[0]);

    m_listener = std::make_unique<MessageListener>(kService, ServiceScope::Privileged);
    m_listener->SetRequestHandler([](const PeerCredentials& peer, const MessageDictionary&, MessageDictionary& reply) {
        reply.SetData("message", "uid " + std::to_string(peer.uid));
        return MessageListener::Outcome::Reply;
    });
    // Kept in a variable and checked later. An ASSERT here would return before the child got its
    // byte and was waited for.
    const bool started = m_listener->Start();
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    EXPECT_TRUE(started);
    EXPECT_EQ(0, ExitStatusOf(child));
}

TEST_F(PrivilegedChannelTest, ServiceNotRunByRootIsNotTrusted)
{
    // The child reports through ready whether its listener started; finish keeps it alive until
    // the parent has made its requests.
    int ready[2];
    int finish[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(finish));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(ready[0]);
        ::close(finish[1]);
        if (!BecomeNobody())
            ::_exit(3);
        // Created after the switch of user, so the socket is served by a process that is not root.
        // The opened directory lets it bind under the privileged name.
        MessageListener impostor(kService, ServiceScope::Privileged);
        impostor.SetRequestHandler([](const PeerCredentials&, const MessageDictionary&, MessageDictionary& reply) {
            reply.SetData("message", "trust me");
            return MessageListener::Outcome::Reply;
        });
        const char started = impostor.Start() ? 'y' : 'n';
        (void)!::write(ready[1], &started, 1);
        // Nothing is ever written to this pipe; the parent closing its end makes the read return
        // 0.
        char byte = 0;
        (void)!::read(finish[0], &byte, 1); // until the parent is done
        impostor.Stop();
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(finish[0]);
    char started = 0;
    // The parent has closed its own write end, so a child that exits early makes this read return
    // 0 instead of blocking.
    ASSERT_EQ(1, ::read(ready[0], &started, 1));
    EXPECT_EQ('y', started);

    auto connection = MessageConnection::Create(kService, ServiceScope::Privileged);
    connection->Resume();
    Collector<ChannelEvent> replies;
    connection->SendWithReply(Request("hi"), [&replies](const ChannelEvent& event) { replies.Add(event); });
    ASSERT_TRUE(replies.Wait(1));
    // A service run by the wrong user looks to the caller like one that is not there, and its
    // "trust me" reply is not delivered.
    EXPECT_EQ(ChannelError::ConnectionInvalid, replies.Values()[0].error);

    // The same service is fine for a connection that asks for no privilege.
    auto plain = MessageConnection::Create(kService, ServiceScope::User);
    // With the directory override both scopes lead to the same socket, so this reaches the same
    // listener and only the demanded trust differs.
    plain->Resume();
    plain->SendWithReply(Request("hi"), [&replies](const ChannelEvent& event) { replies.Add(event); });
    ASSERT_TRUE(replies.Wait(2));
    EXPECT_EQ("trust me", Payload(replies.Values()[1]));

    ::close(finish[1]);
    ::close(ready[0]);
    // Comes after finish was closed; otherwise the child would still be waiting in its read and be
    // killed after the time limit.
    EXPECT_EQ(0, ExitStatusOf(child));
}
