/*
 * Runs the IPC client against a real listener in the same process, whose handler picks its
 * behaviour from the request text. Each request passes from the client over a local socket to the
 * handler, which records it, may wait at the gate, and then replies or hangs up. Tests compare the
 * client's error code and reply with what the handler recorded. The gate and the recorded requests
 * are shared between the test's thread and the handler, so the service has to be gone before they
 * are.
 */
#include "ChannelTestSupport.h"

#include "IPCClient.h"
#include "IPCErrorCode.h"
#include "MessageListener.h"
#include "XPCClient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>

using namespace Velmora::IPC;
using Velmora::Platform::MessageDictionary;
using Velmora::Platform::MessageListener;
using Velmora::Platform::PeerCredentials;
using Velmora::Platform::ServiceScope;
using Velmora::Testing::Collector;
using Velmora::Testing::Gate;
using Velmora::Testing::kHangLimit;
using Velmora::Testing::ScopedPrivateDirectory;

namespace
{

// Clients are given this short name, while the listener is started under the same name behind
// "com.Velmora."; the two must agree for a client to find the service.
const char* const kTarget = "IPCTestService";

struct Received
{
    std::string source;
    std::string message;
};

// A real service on the channel: "echo:" + request; "wait" answers once the gate opens;
// "bare" answers without a "message" entry; "drop" hangs up.
class IPCClientTest : public ::testing::Test
{
protected:
    void SetUp() override { StartService(); }

    // Kept apart from SetUp because some tests take the service down and start it again in the
    // middle. Each start uses the same name, so existing clients can reach the new service.
    void StartService()
    {
        m_listener = std::make_unique<MessageListener>(std::string("com.Velmora.") + kTarget, ServiceScope::User);
        m_listener->SetRequestHandler(
            [this](const PeerCredentials&, const MessageDictionary& request, MessageDictionary& reply) {
                Received received;
                request.GetString("source", received.source);
                request.GetData("message", received.message);
                // Recorded before any waiting or replying, so a test that sees the entry knows the
                // handler has the request, and a test that has its reply knows the entry is there.
                m_received.Add(received);
                if (received.message == "drop")
                    return MessageListener::Outcome::Drop;
                if (received.message == "wait")
                    m_gate.Pass();
                if (received.message != "bare")
                    reply.SetData("message", "echo:" + received.message);
                return MessageListener::Outcome::Reply;
            });
        ASSERT_TRUE(m_listener->Start());
    }

    void TearDown() override
    {
        // Opened first, so that a handler still waiting at the gate can finish before the listener
        // goes. Some tests end with the gate closed.
        m_gate.Open();
        m_listener.reset();
    }

    // Connect opens a new connection only once the client has seen the old one end; polls for it.
    static bool OpensANewConnection(IPCClient& client)
    {
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            // The second value says whether this call opened a connection; false means the old one
            // is still held. It does not prove that a service answers: it also turns true while
            // the service is stopped.
            if (client.Connect().second)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Members are destroyed in reverse order, so the listener goes before the gate and the
    // collector its handler uses, and the socket directory goes last.
    ScopedPrivateDirectory m_sockets{"VELMORA_SERVICE_DIR"};
    Gate m_gate;
    Collector<Received> m_received;
    std::unique_ptr<MessageListener> m_listener;
};

} // namespace

TEST(IPCErrorCodeTest, ComparesByCodeAndTestsTrueOnError)
{
    // The text plays no part in the comparison, so the tests below can compare against a code
    // without knowing the message that came with it.
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::NotSent, "one"), IPCErrorCode(IPCErrorCode::NotSent, "other"));
    EXPECT_NE(IPCErrorCode(IPCErrorCode::NotSent), IPCErrorCode(IPCErrorCode::NoPendingRequest));
    EXPECT_FALSE(static_cast<bool>(IPCErrorCode::NoError()));
    EXPECT_EQ(0, IPCErrorCode::NoError().GetCode());
    EXPECT_TRUE(IPCErrorCode::NoError().GetText().empty());
    for (const auto code :
         {IPCErrorCode::Failure, IPCErrorCode::ConnectionError, IPCErrorCode::NotSent, IPCErrorCode::NoPendingRequest})
        EXPECT_TRUE(static_cast<bool>(IPCErrorCode(code))) << code;
    // The numbers are written out, so renumbering the codes fails here even if the names still
    // match.
    EXPECT_EQ(2, IPCErrorCode(IPCErrorCode::ConnectionError).GetCode());
    EXPECT_EQ(4, IPCErrorCode(IPCErrorCode::NotSent).GetCode());
    EXPECT_EQ(5, IPCErrorCode(IPCErrorCode::NoPendingRequest).GetCode());
}

TEST_F(IPCClientTest, RequestWithReplyCarriesSourceAndPayload)
{
    IPCClient client("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
    std::string reply;
    EXPECT_EQ(IPCErrorCode::NoError(), RequestWithReply(client, "GETVERSION", reply));
    EXPECT_EQ("echo:GETVERSION", reply);
    ASSERT_TRUE(m_received.Wait(1));
    EXPECT_EQ("updater", m_received.Values()[0].source);
    EXPECT_EQ("GETVERSION", m_received.Values()[0].message);
}

TEST_F(IPCClientTest, OneWayMessageArrives)
{
    IPCClient client("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Later);
    // The client was built without connecting, so the send itself has to open the connection.
    EXPECT_EQ(IPCErrorCode::NoError(), client.Send("note", SendMode::ConnectFirst));
    // A one-way message brings no reply to wait for; the handler's record is the only sign that it
    // arrived.
    ASSERT_TRUE(m_received.Wait(1));
    EXPECT_EQ("note", m_received.Values()[0].message);
}

TEST_F(IPCClientTest, OnlyOneRequestMayBeOutstanding)
{
    IPCClient client("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
    EXPECT_EQ(IPCErrorCode::NoError(), client.SendWithReply("first", SendMode::ConnectFirst));
    // The first request stays outstanding until WaitForReply collects its answer. These refusals
    // therefore do not depend on whether the service has already replied.
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::NotSent), client.SendWithReply("second", SendMode::ConnectFirst));
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::NotSent), client.Send("third", SendMode::ConnectFirst));
    std::string reply;
    EXPECT_EQ(IPCErrorCode::NoError(), client.WaitForReply(reply));
    EXPECT_EQ("echo:first", reply);

    // Only the first reached the service: the next request is the second one it sees.
    EXPECT_EQ(IPCErrorCode::NoError(), RequestWithReply(client, "after", reply));
    // No wait is needed: the handler records a request before replying, so both entries are there
    // once "after" has been answered. A second or third message that slipped through would make
    // the count larger than 2.
    const auto received = m_received.Values();
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ("after", received[1].message);
}

TEST_F(IPCClientTest, WaitWithoutRequestLeavesReplyAlone)
{
    IPCClient client("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
    std::string reply = "untouched";
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::NoPendingRequest), client.WaitForReply(reply));
    EXPECT_EQ("untouched", reply);
}

TEST_F(IPCClientTest, ConnectKeepsAnOpenConnection)
{
    XPCClient client("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Later);
    // The pair holds the error code and whether a new connection was opened. The second call
    // succeeds too, but with false, because the open connection is kept.
    const auto first = client.Connect();
    EXPECT_EQ(IPCErrorCode::NoError(), first.first);
    EXPECT_TRUE(first.second);
    const auto second = client.Connect();
    EXPECT_EQ(IPCErrorCode::NoError(), second.first);
    EXPECT_FALSE(second.second);
    EXPECT_EQ(IPCErrorCode::NoError(), client.Reconnect());
    std::string reply;
    EXPECT_EQ(IPCErrorCode::NoError(), RequestWithReply(client, "x", reply));
}

TEST_F(IPCClientTest, ReplyWithoutMessageIsAnEmptySuccess)
{
    IPCClient client("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
    std::string reply;
    // Fills reply with text first, so that the empty string after "bare" shows it was overwritten
    // and not merely left alone.
    EXPECT_EQ(IPCErrorCode::NoError(), RequestWithReply(client, "hello", reply));
    EXPECT_EQ("echo:hello", reply);
    EXPECT_EQ(IPCErrorCode::NoError(), RequestWithReply(client, "bare", reply));
    EXPECT_EQ("", reply);
}

TEST_F(IPCClientTest, LateReplyTimesOutAndCancels)
{
    IPCClient client("updater", kTarget, std::chrono::milliseconds(30), ServiceScope::User, ConnectWhen::Now);
    std::string reply = "untouched";
    // The gate is closed, so no answer can come within the 30 ms. The time-out is reported as a
    // connection error and the caller's string is not touched.
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionError), RequestWithReply(client, "wait", reply));
    EXPECT_EQ("untouched", reply);

    // Once the cancelled connection is seen ended, Connect opens a new one.
    EXPECT_TRUE(OpensANewConnection(client));
    m_gate.Open();
    // The handler of the timed-out request may finish only now that the gate is open. The new
    // request must get its own "echo:again", not the late "echo:wait".
    EXPECT_EQ(IPCErrorCode::NoError(), RequestWithReply(client, "again", reply));
    EXPECT_EQ("echo:again", reply);
}

TEST_F(IPCClientTest, ServiceFailuresAreConnectionErrors)
{
    IPCClient client("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
    std::string reply;
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionError), RequestWithReply(client, "drop", reply));

    // The constructor returns no error even though it connects at once; the absent service shows
    // up as the result of the first request.
    IPCClient nobody("updater", "NoSuchService", kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionError), RequestWithReply(nobody, "hello", reply));
}

TEST_F(IPCClientTest, DestroyingWithARequestOutstandingWaitsForIt)
{
    auto client =
        std::make_unique<IPCClient>("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
    ASSERT_EQ(IPCErrorCode::NoError(), client->SendWithReply("wait", SendMode::ConnectFirst));
    // Makes sure the handler already holds the request. Without this the client could be destroyed
    // before the service had seen it, which is a different case.
    ASSERT_TRUE(m_received.Wait(1));
    // The service never answers while the client goes: the cancellation completes the request.
    auto destroyed = std::async(std::launch::async, [&client] { client.reset(); });
    EXPECT_EQ(std::future_status::ready, destroyed.wait_for(kHangLimit));
}

TEST_F(IPCClientTest, ClientsLeaveNoThreadsOrDescriptors)
{
    {
        // One full exchange before counting, so that threads or descriptors the process sets up
        // once and then keeps are part of the baseline.
        IPCClient warm("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
        std::string reply;
        ASSERT_EQ(IPCErrorCode::NoError(), RequestWithReply(warm, "warm", reply));
    }
    // The baseline is taken with neither client nor service alive, and the listener is reset again
    // before the final count, so that only leftovers can make a difference.
    m_listener.reset();
    const std::size_t threads = Velmora::Testing::ThreadCount();
    const std::size_t descriptors = Velmora::Testing::OpenDescriptorCount();

    StartService();
    // Each round covers a normal reply, a reconnect, a hang-up, a client that sends nothing and a
    // service that does not exist. Anything left behind per round adds up: one descriptor each
    // time would show as 5 more.
    for (int round = 0; round < 5; ++round)
    {
        IPCClient client("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
        IPCClient idle("updater", kTarget, std::chrono::milliseconds(30), ServiceScope::User, ConnectWhen::Now);
        std::string reply;
        EXPECT_EQ(IPCErrorCode::NoError(), RequestWithReply(client, "x", reply));
        EXPECT_EQ(IPCErrorCode::NoError(), client.Reconnect());
        EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionError), RequestWithReply(client, "drop", reply));
        IPCClient nobody("updater", "NoSuchService", kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
        EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionError), RequestWithReply(nobody, "x", reply));
    }
    m_listener.reset();
    EXPECT_EQ(threads, Velmora::Testing::ThreadCount());
    EXPECT_EQ(descriptors, Velmora::Testing::OpenDescriptorCount());
}

TEST_F(IPCClientTest, ServiceAnnouncingItsEndClosesTheConnection)
{
    IPCClient client("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
    std::string reply;
    ASSERT_EQ(IPCErrorCode::NoError(), RequestWithReply(client, "x", reply));
    m_listener->Stop();

    // The client cancels on the announcement, so a later Connect opens a fresh connection.
    EXPECT_TRUE(OpensANewConnection(client));
    // The connection above was opened while no service was running, so this request also shows
    // that the same client recovers once the service is back.
    StartService();
    EXPECT_EQ(IPCErrorCode::NoError(), RequestWithReply(client, "back", reply));
    EXPECT_EQ("echo:back", reply);
}

TEST_F(IPCClientTest, AServiceThatRefusesForWantOfRoomIsBusyNotMissing)
{
    const std::string path =
        Velmora::Platform::ServiceSocketPath(std::string("com.Velmora.") + kTarget, ServiceScope::User);
    // Gives 0 for Busy and 10 + code otherwise, so a failed check tells which error came: 12 is a
    // connection error (code 2) and 10 a request that succeeded (code 0).
    auto ask = [] {
        IPCClient client("updater", kTarget, kNoReplyTimeout, ServiceScope::User, ConnectWhen::Now);
        std::string reply;
        const IPCErrorCode result = RequestWithReply(client, "hello", reply);
        return result == IPCErrorCode(IPCErrorCode::Busy) ? 0 : 10 + result.GetCode();
    };

    // The user already holds all the connections the service grants one user.
    if (::geteuid() == 0)
    {
        ::chmod(m_sockets.Path().c_str(), 0755);
        // The cap is counted per user, so the connections are made as the same user that ask runs
        // as below. They are left open, and user stays in scope during ask, so that the cap is
        // still reached then.
        Velmora::Testing::NobodyChild user([&] {
            for (std::size_t i = 0; i < Velmora::Platform::kMaxConnectionsPerUser; ++i)
            {
                if (Velmora::Testing::ConnectRaw(path) < 0)
                    return 1;
            }
            return 0;
        });
        ASSERT_EQ(0, user.Ready()) << "the user's connections";
        EXPECT_EQ(0, Velmora::Testing::AsNobodyOnAThread(ask)) << "at the cap of its user (10 + code: another error)";
    }

    // The service's queue is full: something listens there but accepts nobody.
    m_listener.reset();
    // Binding fails if the path already exists, so the real listener has to be gone first.
    const int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero is not copied; it comes from the zeroed address, so the path must be
    // shorter than sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(0, ::bind(stuck, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(stuck, 0));
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Being non-blocking, the connect that finds the queue full fails at once instead of
        // waiting for an accept that will not come. The 64 is only an upper bound for the loop.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    EXPECT_EQ(0, ask()) << "queue full (10 + code: another error)";
    for (int fd : queued)
        ::close(fd);
    ::close(stuck);

    // Nobody there at all stays a connection error: that helper is missing.
    ::unlink(path.c_str());
    // Expects 10 + 2 = 12. A socket's file outlives its descriptor, so it had to be unlinked for
    // the path to be really empty.
    EXPECT_EQ(10 + IPCErrorCode::ConnectionError, ask());
}
