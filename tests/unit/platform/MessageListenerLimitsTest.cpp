// What a hostile local user can make the listener hold: each case first reproduces the attack.
#include "ChannelTestSupport.h"

#include "LocalSocket.h"
#include "MessageConnection.h"
#include "MessageFrame.h"
#include "MessageListener.h"
#include "ServicePaths.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Velmora::Platform;
using Velmora::Testing::Collector;
using Velmora::Testing::ConnectRaw;
using Velmora::Testing::kHangLimit;
using Velmora::Testing::NobodyChild;
using Velmora::Testing::ScopedPrivateDirectory;

namespace
{

const char* const kService = "com.Velmora.LimitsTest";

// Resident memory of this process, in bytes.
std::size_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key)
    {
        if (key == "VmRSS:")
        {
            std::size_t kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// The start of a frame announcing the largest payload, and all of it but its last byte.
std::string AlmostWholeLargestFrame()
{
    std::string frame(4, '\0');
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(kMaxFramePayload));
    std::memcpy(frame.data(), &length, 4);
    frame += static_cast<char>(FrameKind::Request);
    frame.append(kMaxFramePayload - 2, 'x');
    return frame;
}

// Closed by the other end (end of stream or reset) within the hang limit.
bool ClosedByPeer(int fd)
{
    char buffer[256];
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd wait = {fd, POLLIN, 0};
        if (::poll(&wait, 1, 100) < 0)
            return false;
        if (wait.revents == 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

class MessageListenerLimitsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The attacker is another user: it must reach the socket.
        ::chmod(m_sockets.Path().c_str(), 0755);
        m_listener = std::make_unique<MessageListener>(kService, ServiceScope::User);
        m_listener->SetRequestHandler([](const PeerCredentials&, const MessageDictionary&, MessageDictionary& reply) {
            reply.SetString("from", "listener");
            return MessageListener::Outcome::Reply;
        });
    }

    // The listener's answer to a request of this process (root, not the attacker).
    static std::string Ask() { return Velmora::Testing::WhoAnswers(kService); }

    static bool RunsAsRoot() { return ::geteuid() == 0; }

    ScopedPrivateDirectory m_sockets{"VELMORA_SERVICE_DIR"};
    const std::string m_path = ServiceSocketPath(kService, ServiceScope::User);
    std::unique_ptr<MessageListener> m_listener;
};

} // namespace

TEST_F(MessageListenerLimitsTest, AFloodOfIdleConnectionsLeavesOtherUsersServed)
{
    if (!RunsAsRoot())
        GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(m_listener->Start());
    const std::size_t threadsBefore = Velmora::Testing::ThreadCount();

    const std::string path = m_path;
    NobodyChild attacker([path] {
        int opened = 0;
        for (int i = 0; i < 1100; ++i)
            opened += ConnectRaw(path) >= 0 ? 1 : 0; // held open, idle, until the child ends
        return opened > 0 ? 0 : 1;
    });
    ASSERT_EQ(0, attacker.Ready());

    EXPECT_EQ("listener", Ask()) << "root's request was not served";
    EXPECT_LE(Velmora::Testing::ThreadCount(), threadsBefore + kMaxConnectionsPerUser + 2)
        << "the attacker's connections hold threads of the listener";
}

// Whether the listener serves a connection: it answers a request, or said Busy at once.
bool Served(int fd)
{
    MessageDictionary request;
    request.SetString("ask", "who");
    std::string frame;
    if (fd < 0 || !EncodeFrame(FrameKind::Request, 1, request, frame))
        return false;
    WriteAll(fd, frame, -1, kHangLimit); // a refused connection may be closed already
    FrameReader reader;
    Frame answer;
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd wait = {fd, POLLIN, 0};
        if (::poll(&wait, 1, 100) < 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n == 0)
            return false;
        if (n > 0)
            reader.Append(buffer, static_cast<std::size_t>(n));
        if (reader.Next(answer) == FrameReader::Result::Ready)
            return answer.kind == FrameKind::Reply;
    }
    return false;
}

TEST_F(MessageListenerLimitsTest, AnAccountsUidsShareItsSlotsAndRootKeepsSome)
{
    if (!RunsAsRoot())
        GTEST_SKIP() << "acting as other users needs root";
    // Accounts 1000, 1001, ... with 1000 subordinate uids each from 200000, as /etc/subuid gives.
    constexpr uid_t kRanges = 200000;
    const auto accountOf = [](uid_t uid) {
        return uid >= kRanges && uid < kRanges + 100000 ? 1000 + (uid - kRanges) / 1000 : uid;
    };
    m_listener->SetAccountOf(accountOf);
    ASSERT_TRUE(m_listener->Start());

    // Opens count connections as uid and tells how many are served; they stay open.
    std::vector<int> held;
    const auto connect = [&](uid_t uid, std::size_t count) {
        std::vector<int> made;
        Velmora::Testing::AsUserOnAThread(uid, [&] {
            for (std::size_t i = 0; i < count; ++i)
                made.push_back(ConnectRaw(m_path));
            return 0;
        });
        std::size_t served = 0;
        for (const int fd : made)
        {
            served += Served(fd) ? 1 : 0;
            held.push_back(fd);
        }
        return served;
    };

    // One account's eight uids, four connections each: four in all.
    std::size_t served = 0;
    for (uid_t n = 0; n < 8; ++n)
        served += connect(kRanges + n, kMaxConnectionsPerUser);
    EXPECT_EQ(kMaxConnectionsPerUser, served);
    // Six more accounts fill what users may take; the next is refused, root is not.
    for (uid_t account = 1; account <= 6; ++account)
        EXPECT_EQ(kMaxConnectionsPerUser, connect(kRanges + account * 1000 + 7, kMaxConnectionsPerUser)) << account;
    EXPECT_EQ(0u, connect(kRanges + 7 * 1000, 1));
    EXPECT_EQ(0u, connect(Velmora::Testing::kNobody, 1));
    EXPECT_EQ("listener", Ask()) << "root's request was not served";
    // (Ask's own connection may not be closed yet.)
    EXPECT_EQ(kConnectionsKeptForRoot - 1, connect(0, kConnectionsKeptForRoot - 1));
    for (const int fd : held)
        ::close(fd);
}

TEST_F(MessageListenerLimitsTest, ParkedPartialFramesHoldBoundedMemory)
{
    if (!RunsAsRoot())
        GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(m_listener->Start());
    const std::size_t before = ResidentBytes();

    const std::string path = m_path;
    const std::string frame = AlmostWholeLargestFrame(); // made before the fork
    NobodyChild attacker([path, frame] {
        for (int i = 0; i < 300; ++i)
        {
            const int fd = ConnectRaw(path);
            if (fd < 0)
                continue;
            WriteAll(fd, frame, -1, std::chrono::seconds(2)); // refused ones fail at once
        }
        return 0;
    });
    ASSERT_EQ(0, attacker.Ready());

    // Whatever the listener still reads shows up within a moment; the largest reading counts.
    std::size_t largest = 0;
    for (int i = 0; i < 10; ++i)
    {
        largest = std::max(largest, ResidentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(largest, before + kMaxConnections * kMaxFramePayload)
        << "grew from " << before / 1024 << " KiB to " << largest / 1024 << " KiB";
    EXPECT_EQ("listener", Ask());
}

TEST_F(MessageListenerLimitsTest, PeersPastTheirTimeAreClosed)
{
    ListenerLimits limits;
    limits.idleTimeout = std::chrono::milliseconds(300);
    limits.partialFrameTimeout = std::chrono::milliseconds(300);
    m_listener->SetLimits(limits);
    ASSERT_TRUE(m_listener->Start());

    struct Case
    {
        const char* name;
        std::string sent;
    } cases[] = {
        {"idle connection", ""},
        {"frame never finished", AlmostWholeLargestFrame().substr(0, 4 + 100)},
        {"whole frame, then idle",
         [] {
             std::string frame;
             MessageDictionary request;
             request.SetString("ask", "who");
             EncodeFrame(FrameKind::Message, 0, request, frame);
             return frame;
         }()},
    };
    for (const Case& c : cases)
    {
        const int fd = ConnectRaw(m_path);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(WriteAll(fd, c.sent, -1)) << c.name;
        EXPECT_TRUE(ClosedByPeer(fd)) << c.name;
        ::close(fd);
    }
    EXPECT_EQ("listener", Ask());
}

TEST_F(MessageListenerLimitsTest, AcceptOutOfDescriptorsWaitsInsteadOfSpinning)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens files of its own (/proc/self/maps) when it checks a call,
    // and fails in a process left without a free descriptor.
    GTEST_SKIP() << "not under the sanitizers: the process is left without descriptors";
#endif
    int ready[2] = {-1, -1};
    int done[2] = {-1, -1};
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(done));
    // The listener in a process of its own, so that only it runs out of descriptors.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(ready[0]);
        ::close(done[1]);
        if (!m_listener->Start())
            ::_exit(1);
        // The lowest free descriptor becomes the limit: the next accept fails with EMFILE.
        const int lowest = ::dup(0);
        ::close(lowest);
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        const rlimit lowered{static_cast<rlim_t>(lowest), files.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        rusage start{};
        ::getrusage(RUSAGE_SELF, &start);
        (void)!::write(ready[1], "r", 1);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rusage end{};
        ::getrusage(RUSAGE_SELF, &end);
        auto micros = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
        const long long used =
            micros(end.ru_utime) + micros(end.ru_stime) - micros(start.ru_utime) - micros(start.ru_stime);
        ::setrlimit(RLIMIT_NOFILE, &files); // the waiting peer is served from now on
        (void)!::write(ready[1], &used, sizeof(used));
        char ignored = 0;
        (void)!::read(done[0], &ignored, 1);
        m_listener->Stop();
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char signal = 0;
    ASSERT_EQ(1, ::read(ready[0], &signal, 1));
    const int waiting = ConnectRaw(m_path); // stays in the backlog while accept fails
    EXPECT_GE(waiting, 0);
    long long used = -1;
    EXPECT_EQ(static_cast<ssize_t>(sizeof(used)), ::read(ready[0], &used, sizeof(used)));
    // Generous: spinning takes a whole core, about 2,000,000 us in these two seconds.
    EXPECT_LT(used, 250000) << "CPU time in microseconds while accept kept failing";
    EXPECT_EQ("listener", Ask()) << "accepting resumes once descriptors are free";
    ::close(waiting);
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
