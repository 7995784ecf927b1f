#include "HelperLog.h"

#include <syslog.h>

#include <algorithm>

namespace Velmora::Helper
{

void OpenHelperLog(LogCopy copy)
{
    // openlog keeps the pointer: the identity must outlive every call, hence a literal.
    ::openlog("InstallHelper", LOG_PID | (copy == LogCopy::AlsoStandardError ? LOG_PERROR : 0), LOG_DAEMON);
}

void HelperSyslog(int priority, const std::string& line)
{
    // Never the line as the format: it may hold "%" from a peer.
    ::syslog(priority, "%s", EscapeForLog(line).c_str());
}

std::string EscapeForLog(const std::string& value)
{
    static const char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\')
        {
            escaped += "\\\\";
        }
        else if (byte < 0x20 || byte == 0x7f)
        {
            escaped += "\\x";
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0f];
        }
        else
        {
            escaped += c;
        }
    }
    return escaped;
}

LogRateLimiter::LogRateLimiter(std::size_t burst, std::chrono::steady_clock::duration window, Clock clock)
    : m_burst(static_cast<double>(std::max<std::size_t>(burst, 1))),
      m_window(window.count() > 0 ? window : std::chrono::seconds(1)),
      m_clock(std::move(clock)),
      m_tokens(m_burst),
      m_last(m_clock())
{
}

bool LogRateLimiter::Allow()
{
    std::size_t dropped = 0;
    return Allow(dropped);
}

bool LogRateLimiter::Allow(std::size_t& dropped)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = m_clock();
    if (now > m_last)
    {
        const double elapsed = std::chrono::duration<double>(now - m_last).count();
        const double window = std::chrono::duration<double>(m_window).count();
        m_tokens = std::min(m_burst, m_tokens + elapsed / window * m_burst);
        m_last = now;
    }
    if (m_tokens < 1.0)
    {
        ++m_dropped;
        return false;
    }
    m_tokens -= 1.0;
    dropped = m_dropped;
    m_dropped = 0;
    return true;
}

bool HelperSyslogLimited(LogRateLimiter& limiter, int priority, const std::string& line)
{
    std::size_t dropped = 0;
    if (!limiter.Allow(dropped))
        return false;
    if (dropped > 0)
        HelperSyslog(LOG_WARNING, std::to_string(dropped) + " log lines suppressed");
    HelperSyslog(priority, line);
    return true;
}

} // namespace Velmora::Helper
