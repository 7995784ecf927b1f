#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace Velmora::Helper
{

// Where the helper's log lines go besides syslog.
enum class LogCopy
{
    SyslogOnly,
    AlsoStandardError,
};

// Sends the helper's log to syslog (the journal under systemd) as "InstallHelper[pid]", facility
// daemon, and with AlsoStandardError every line to standard error as well.
void OpenHelperLog(LogCopy copy);

// One log line at a syslog priority (LOG_ERR, LOG_WARNING, LOG_INFO...). The line is escaped
// here (EscapeForLog), so callers pass values from peers as they came.
void HelperSyslog(int priority, const std::string& line);

// Control characters (bytes below 0x20 and 0x7f) become \xNN and a backslash becomes \\, so a
// value holding a newline can never forge a log line of its own. Other bytes (UTF-8) are kept.
std::string EscapeForLog(const std::string& value);

// Token bucket for lines a peer can cause: up to `burst` lines at once, refilled at `burst` per
// `window`, so a peer churning connections can neither fill the disk nor spend a core on
// logging. Thread-safe.
class LogRateLimiter
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LogRateLimiter(
        std::size_t burst = 20, std::chrono::steady_clock::duration window = std::chrono::seconds(10),
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // True when a line may be written now.
    bool Allow();
    // The same; when it allows, dropped tells how many lines were refused since the last
    // allowed one (so the caller can say that some were lost).
    bool Allow(std::size_t& dropped);

private:
    const double m_burst;
    const std::chrono::steady_clock::duration m_window;
    const Clock m_clock;
    std::mutex m_mutex;
    double m_tokens;
    std::chrono::steady_clock::time_point m_last;
    std::size_t m_dropped = 0;
};

// HelperSyslog through a limiter: a refused line is counted, and the next line written is
// preceded by how many were suppressed. True when the line was written.
bool HelperSyslogLimited(LogRateLimiter& limiter, int priority, const std::string& line);

} // namespace Velmora::Helper
