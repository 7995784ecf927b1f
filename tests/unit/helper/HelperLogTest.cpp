#include "HelperLog.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Velmora::Helper;
using namespace std::chrono_literals;

namespace
{

// A clock the test moves by hand.
struct ManualClock
{
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    LogRateLimiter::Clock Function() const
    {
        auto shared = now;
        return [shared] { return *shared; };
    }
    void Advance(std::chrono::steady_clock::duration by) { *now += by; }
};

std::size_t CountAllowed(LogRateLimiter& limiter, std::size_t attempts)
{
    std::size_t allowed = 0;
    for (std::size_t i = 0; i < attempts; ++i)
        allowed += limiter.Allow() ? 1 : 0;
    return allowed;
}

// Runs body in a child whose standard error is captured; returns what it wrote there.
template <typename Body>
std::string StandardErrorOfChild(Body body)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::dup2(ends[1], 2);
        ::close(ends[0]);
        ::close(ends[1]);
        body();
        ::closelog();
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof(buffer))) != 0;)
    {
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return "[" + std::to_string(child) + "]" + output;
}

} // namespace

TEST(HelperLogTest, EscapingKeepsEveryValueOnItsLine)
{
    struct Case
    {
        const char* name;
        std::string value;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain", "install com.velmora.pkg", "install com.velmora.pkg"},
        {"newline", "a\nInstallHelper[1]: forged", "a\\x0aInstallHelper[1]: forged"},
        {"carriage return", "a\rb", "a\\x0db"},
        {"escape sequence", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"backslash", "C:\\x0a", "C:\\\\x0a"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"tab", "a\tb", "a\\x09b"},
        {"UTF-8", "Grüße \xe2\x9c\x93", "Grüße \xe2\x9c\x93"},
        {"format directive", "100%s%n", "100%s%n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.escaped, EscapeForLog(c.value)) << c.name;
}

TEST(HelperLogTest, LimiterAllowsABurstThenRefillsAndCountsWhatItDropped)
{
    ManualClock clock;
    LogRateLimiter limiter(20, 10s, clock.Function());
    EXPECT_EQ(20u, CountAllowed(limiter, 25));

    // One line's worth of refill (10 s / 20) lets exactly one through, reporting the five lost.
    clock.Advance(500ms);
    std::size_t dropped = 99;
    EXPECT_TRUE(limiter.Allow(dropped));
    EXPECT_EQ(5u, dropped);
    EXPECT_FALSE(limiter.Allow(dropped));

    // A long silence refills the bucket to its size, not beyond.
    clock.Advance(1h);
    EXPECT_TRUE(limiter.Allow(dropped));
    EXPECT_EQ(1u, dropped);
    EXPECT_EQ(19u, CountAllowed(limiter, 40));

    // A clock stepping back grants nothing.
    clock.Advance(-1h);
    EXPECT_FALSE(limiter.Allow());
}

TEST(HelperLogTest, LimiterHoldsAcrossThreads)
{
    ManualClock clock;
    LogRateLimiter limiter(20, 10s, clock.Function());
    std::atomic<std::size_t> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] { allowed += CountAllowed(limiter, 500); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(20u, allowed.load());
    std::size_t dropped = 0;
    clock.Advance(500ms);
    EXPECT_TRUE(limiter.Allow(dropped));
    EXPECT_EQ(8u * 500u - 20u, dropped);
}

TEST(HelperLogTest, StandardErrorCopyIsEscapedAndTagged)
{
    const std::string output = StandardErrorOfChild([] {
        OpenHelperLog(LogCopy::AlsoStandardError);
        HelperSyslog(LOG_WARNING, "peer sent: evil\nInstallHelper[1]: forged \\ 100%s");
    });
    const std::string pid = output.substr(0, output.find(']') + 1);
    EXPECT_EQ(pid + "InstallHelper" + pid + ": peer sent: evil\\x0aInstallHelper[1]: forged \\\\ 100%s\n", output);
}

TEST(HelperLogTest, LimitedLinesSaySomeWereSuppressed)
{
    const std::string output = StandardErrorOfChild([] {
        OpenHelperLog(LogCopy::AlsoStandardError);
        ManualClock clock;
        LogRateLimiter limiter(1, 10s, clock.Function());
        HelperSyslogLimited(limiter, LOG_INFO, "first");
        HelperSyslogLimited(limiter, LOG_INFO, "second");
        HelperSyslogLimited(limiter, LOG_INFO, "third");
        clock.Advance(10s);
        HelperSyslogLimited(limiter, LOG_INFO, "fourth");
    });
    const std::string pid = output.substr(0, output.find(']') + 1);
    const std::string tag = "InstallHelper" + pid + ": ";
    EXPECT_EQ(pid + tag + "first\n" + tag + "2 log lines suppressed\n" + tag + "fourth\n", output);
}
