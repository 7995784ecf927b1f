#pragma once

#include "LocalSocket.h"

#include <Poco/LRUCache.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace Velmora::Helper
{

// Longest caller value a log line holds: bytes of its escaped form between the quotes.
constexpr std::size_t kMaxLoggedValue = 256;
// What each user's callers may cause per window: a burst of lines and of bytes, refilled evenly.
constexpr std::size_t kLogLinesPerUser = 20;
constexpr std::size_t kLogBytesPerUser = 8 * 1024;
constexpr std::chrono::seconds kLogWindow{10};
// Users whose allowance is remembered; beyond, the one that logged least recently is forgotten.
constexpr std::size_t kLogUsers = 64;

// Where the helper's log lines go besides syslog.
enum class LogCopy
{
    SyslogOnly,
    AlsoStandardError,
};

// Sends the helper's log to syslog (the journal under systemd) as "InstallHelper[pid]", facility
// daemon, and with AlsoStandardError every line to standard error as well.
void OpenHelperLog(LogCopy copy);

// One line of the helper's own at a syslog priority (LOG_ERR, LOG_WARNING, LOG_INFO...), escaped
// here (EscapeForLog). Text from callers goes through HelperSyslogForCaller instead.
void HelperSyslog(int priority, const std::string& line);

// Control characters (bytes below 0x20 and 0x7f) become \xNN, a backslash \\ and a double quote
// \", so a value can neither start a log line of its own nor leave the quotes it is put in.
// Other bytes (UTF-8) are kept.
std::string EscapeForLog(std::string_view value);

// The value escaped and in double quotes, at most `limit` bytes between them. A longer one is
// cut (never inside an escape or a UTF-8 character) and followed by [cut from N bytes].
std::string QuoteForLog(std::string_view value, std::size_t limit = kMaxLoggedValue);

// A named value in a caller's log line; the value may be anything the caller sent.
struct LogField
{
    const char* name;
    std::string_view value;
};

// The one form of a line a caller caused:
//   pid=PID uid=UID exe="PROGRAM" EVENT NAME="VALUE" ...
// The identity the kernel gave comes first and only there; every value, the caller's program
// too, is quoted (QuoteForLog), so no caller text can read as an attribution. The event is the
// helper's own words.
std::string CallerLogLine(const Platform::PeerCredentials& caller, const std::string& event,
                          std::initializer_list<LogField> fields);

// Token buckets, one per user, for lines callers can cause: up to `lines` lines and `bytes`
// bytes at once, refilled at that much per `window`. Each user has an allowance of its own, so
// one user's flood never silences another's lines; at most `users` buckets are kept, so memory
// stays bounded whoever calls. Thread-safe.
class LogRateLimiter
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // What a user had refused since its last allowed line.
    struct Dropped
    {
        std::size_t lines = 0;
        std::size_t bytes = 0;
    };

    explicit LogRateLimiter(
        std::size_t lines = kLogLinesPerUser, std::size_t bytes = kLogBytesPerUser,
        std::chrono::steady_clock::duration window = kLogWindow, std::size_t users = kLogUsers,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // True when user may write a line of lineBytes bytes now. When it allows, dropped tells what
    // that user had refused since (so the caller can say that some were lost).
    bool Allow(uid_t user, std::size_t lineBytes, Dropped& dropped);
    bool Allow(uid_t user, std::size_t lineBytes);

    std::size_t TrackedUsers();

private:
    struct Bucket
    {
        double lines;
        double bytes;
        std::chrono::steady_clock::time_point last;
        Dropped dropped;
    };

    const double m_lines;
    const double m_bytes;
    const std::chrono::steady_clock::duration m_window;
    const Clock m_clock;
    std::mutex m_mutex;
    Poco::LRUCache<uid_t, Bucket> m_buckets;
};

// A line the caller caused (CallerLogLine), written when the caller's account (its uid, or the
// account whose subordinate uid it is) may log now and preceded by what that account had
// suppressed. True when the line was written.
bool HelperSyslogLimited(LogRateLimiter& limiter, const Platform::PeerCredentials& caller, int priority,
                         const std::string& event, std::initializer_list<LogField> fields);

// The same through the helper's one limiter for all its callers.
bool HelperSyslogForCaller(const Platform::PeerCredentials& caller, int priority, const std::string& event,
                           std::initializer_list<LogField> fields);

} // namespace Velmora::Helper
