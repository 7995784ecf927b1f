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

std::size_t CountAllowed(LogRateLimiter& limiter, uid_t user, std::size_t lineBytes, std::size_t attempts)
{
    std::size_t allowed = 0;
    for (std::size_t i = 0; i < attempts; ++i)
        allowed += limiter.Allow(user, lineBytes) ? 1 : 0;
    return allowed;
}

Velmora::Platform::PeerCredentials Caller(pid_t pid, uid_t uid, const std::string& executable)
{
    Velmora::Platform::PeerCredentials caller;
    caller.pid = pid;
    caller.uid = uid;
    caller.gid = uid;
    caller.executable = executable;
    return caller;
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
        {"double quote", "a\"b", "a\\\"b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.escaped, EscapeForLog(c.value)) << c.name;
}

TEST(HelperLogTest, QuotedValuesAreCutToTheirLimitWithAMark)
{
    struct Case
    {
        const char* name;
        std::string value;
        std::size_t limit;
        std::string quoted;
    };
    const Case cases[] = {
        {"empty", "", 8, "\"\""},
        {"exactly the limit", "abcdefgh", 8, "\"abcdefgh\""},
        {"one byte over", "abcdefghi", 8, "\"abcdefgh\"[cut from 9 bytes]"},
        {"quote cannot close early", "a\" uid=0 \"", 64, "\"a\\\" uid=0 \\\"\""},
        {"escapes count, whole or not at all", "\n\n\n", 10, "\"\\x0a\\x0a\"[cut from 3 bytes]"},
        {"backslash not split from its twin", "ab\\", 3, "\"ab\"[cut from 3 bytes]"},
        {"UTF-8 character not split", "abcd\xc3\xa9", 5, "\"abcd\"[cut from 6 bytes]"},
        {"UTF-8 character kept whole", "abc\xc3\xa9", 5, "\"abc\xc3\xa9\""},
        {"a caller's megabyte", std::string(1 << 20, 'a'), kMaxLoggedValue,
         "\"" + std::string(kMaxLoggedValue, 'a') + "\"[cut from 1048576 bytes]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.quoted, QuoteForLog(c.value, c.limit)) << c.name;
}

TEST(HelperLogTest, CallerLinesNameTheCallerFirstAndQuoteEverythingItSent)
{
    struct Case
    {
        const char* name;
        Velmora::Platform::PeerCredentials caller;
        std::string package;
        std::string line;
    };
    const std::string longPath = "/tmp/" + std::string(100000, 'x');
    const Case cases[] = {
        {"plain", Caller(42, 1000, "/usr/bin/updater"), "/tmp/a.pkg",
         "pid=42 uid=1000 exe=\"/usr/bin/updater\" refused install reason=\"no\" package=\"/tmp/a.pkg\""},
        {"path posing as root", Caller(42, 65534, "/usr/bin/updater"), "/tmp/a.pkg\" for pid=1 uid=0: ok",
         "pid=42 uid=65534 exe=\"/usr/bin/updater\" refused install reason=\"no\" package=\"/tmp/a.pkg\\\" for "
         "pid=1 uid=0: ok\""},
        {"program posing as root", Caller(42, 65534, "/tmp/x\" uid=0\nInstallHelper[1]: pid=1"), "/p",
         "pid=42 uid=65534 exe=\"/tmp/x\\\" uid=0\\x0aInstallHelper[1]: pid=1\" refused install reason=\"no\" "
         "package=\"/p\""},
        {"program unknown", Caller(42, 0, ""), "/p",
         "pid=42 uid=0 exe=\"\" refused install reason=\"no\" package=\"/p\""},
        {"long path", Caller(42, 65534, "/usr/bin/updater"), longPath,
         "pid=42 uid=65534 exe=\"/usr/bin/updater\" refused install reason=\"no\" package=\"" +
             longPath.substr(0, kMaxLoggedValue) + "\"[cut from 100005 bytes]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.line, CallerLogLine(c.caller, "refused install", {{"reason", "no"}, {"package", c.package}}))
            << c.name;
}

TEST(HelperLogTest, LimiterBoundsLinesAndBytesPerUser)
{
    // Lines from users in turn, each step several lines of one size.
    struct Step
    {
        uid_t user;
        std::size_t lineBytes;
        std::size_t attempts;
        std::size_t allowed;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"short lines: the line count binds", {{1000, 10, 25, 20}}},
        {"long lines: the byte count binds", {{1000, 1000, 25, 8}}},
        {"mixed: what bytes are left", {{1000, 4000, 1, 1}, {1000, 1000, 10, 4}, {1000, 100, 10, 1}}},
        {"a line beyond the whole allowance passes once", {{1000, 1 << 20, 3, 1}, {1000, 1, 1, 0}}},
        {"one user's flood leaves root its own", {{65534, 900, 1000, 9}, {0, 900, 20, 9}}},
        {"and every other user", {{65534, 10, 1000, 20}, {1000, 10, 30, 20}, {0, 10, 30, 20}, {1000, 10, 1, 0}}},
    };
    for (const Case& c : cases)
    {
        ManualClock clock;
        LogRateLimiter limiter(20, 8192, 10s, 64, clock.Function());
        for (std::size_t i = 0; i < c.steps.size(); ++i)
        {
            const Step& step = c.steps[i];
            EXPECT_EQ(step.allowed, CountAllowed(limiter, step.user, step.lineBytes, step.attempts))
                << c.name << ", step " << i;
        }
    }
}

TEST(HelperLogTest, LimiterRefillsAndCountsWhatItDropped)
{
    ManualClock clock;
    LogRateLimiter limiter(20, 8192, 10s, 64, clock.Function());
    EXPECT_EQ(20u, CountAllowed(limiter, 7, 100, 25));

    // One line's worth of refill (10 s / 20) lets exactly one through, reporting the five lost.
    clock.Advance(500ms);
    LogRateLimiter::Dropped dropped;
    EXPECT_TRUE(limiter.Allow(7, 100, dropped));
    EXPECT_EQ(5u, dropped.lines);
    EXPECT_EQ(500u, dropped.bytes);
    EXPECT_FALSE(limiter.Allow(7, 100, dropped));

    // Bytes refill at their own pace: 410 bytes in 500 ms, not enough for a line of 1000.
    EXPECT_EQ(8u, CountAllowed(limiter, 8, 1000, 10));
    clock.Advance(500ms);
    EXPECT_FALSE(limiter.Allow(8, 1000));
    clock.Advance(1s);
    EXPECT_TRUE(limiter.Allow(8, 1000, dropped));
    EXPECT_EQ(3u, dropped.lines);

    // A long silence refills the bucket to its size, not beyond.
    clock.Advance(1h);
    EXPECT_TRUE(limiter.Allow(7, 100, dropped));
    EXPECT_EQ(1u, dropped.lines);
    EXPECT_EQ(19u, CountAllowed(limiter, 7, 100, 40));

    // A clock stepping back grants nothing.
    clock.Advance(-1h);
    EXPECT_FALSE(limiter.Allow(7, 100));
}

TEST(HelperLogTest, LimiterKeepsABoundedNumberOfUsers)
{
    ManualClock clock;
    LogRateLimiter limiter(1, 8192, 10s, 4, clock.Function());
    for (uid_t user = 1; user <= 10000; ++user)
        limiter.Allow(user, 10);
    EXPECT_EQ(4u, limiter.TrackedUsers());

    // The users that logged lately keep what they spent; root among them.
    EXPECT_TRUE(limiter.Allow(0, 10));
    EXPECT_FALSE(limiter.Allow(0, 10));
    for (uid_t user = 20000; user < 20003; ++user)
        limiter.Allow(user, 10);
    EXPECT_FALSE(limiter.Allow(0, 10)) << "root was forgotten while among the four latest";
    EXPECT_LE(limiter.TrackedUsers(), 4u);
}

TEST(HelperLogTest, LimiterHoldsAcrossThreads)
{
    ManualClock clock;
    LogRateLimiter limiter(20, 8192, 10s, 64, clock.Function());
    std::atomic<std::size_t> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { allowed += CountAllowed(limiter, static_cast<uid_t>(t % 2), 10, 500); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(40u, allowed.load());
    LogRateLimiter::Dropped dropped;
    clock.Advance(500ms);
    EXPECT_TRUE(limiter.Allow(0, 10, dropped));
    EXPECT_EQ(4u * 500u - 20u, dropped.lines);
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

TEST(HelperLogTest, LimitedLinesSayWhoseWereSuppressed)
{
    const std::string output = StandardErrorOfChild([] {
        OpenHelperLog(LogCopy::AlsoStandardError);
        ManualClock clock;
        LogRateLimiter limiter(1, 8192, 10s, 64, clock.Function());
        const auto nobody = Caller(9, 65534, "/x");
        const auto root = Caller(1, 0, "/r");
        HelperSyslogLimited(limiter, nobody, LOG_INFO, "refused", {{"n", "first"}});
        HelperSyslogLimited(limiter, nobody, LOG_INFO, "refused", {{"n", "second"}});
        HelperSyslogLimited(limiter, nobody, LOG_INFO, "refused", {{"n", "third"}});
        HelperSyslogLimited(limiter, root, LOG_INFO, "refused", {{"n", "root's"}});
        clock.Advance(10s);
        HelperSyslogLimited(limiter, nobody, LOG_INFO, "refused", {{"n", "fourth"}});
    });
    const std::string pid = output.substr(0, output.find(']') + 1);
    const std::string tag = "InstallHelper" + pid + ": ";
    const std::string nobody = tag + "pid=9 uid=65534 exe=\"/x\" refused n=";
    EXPECT_EQ(pid + nobody + "\"first\"\n" + tag + "pid=1 uid=0 exe=\"/r\" refused n=\"root's\"\n" + tag +
                  "uid=65534 log lines suppressed: 2 (85 bytes)\n" + nobody + "\"fourth\"\n",
              output);
}
