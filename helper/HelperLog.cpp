#include "HelperLog.h"

#include <syslog.h>

#include <algorithm>

namespace Velmora::Helper
{

namespace
{

const char kHex[] = "0123456789abcdef";

// What one byte of a value becomes in the log.
void AppendEscaped(std::string& out, unsigned char byte)
{
    if (byte == '\\' || byte == '"')
    {
        out += '\\';
        out += static_cast<char>(byte);
    }
    else if (byte < 0x20 || byte == 0x7f)
    {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0f];
    }
    else
    {
        out += static_cast<char>(byte);
    }
}

// Bytes at the end of text that start a UTF-8 character without finishing it.
std::size_t UnfinishedCharacter(const std::string& text)
{
    const std::size_t lookBack = std::min<std::size_t>(text.size(), 4);
    for (std::size_t back = 1; back <= lookBack; ++back)
    {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xc0) == 0x80)
            continue; // a continuation byte: its lead is further back
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// The line as it stands: only lines made of escaped pieces come here.
void WriteSyslog(int priority, const std::string& line)
{
    // Never the line as the format: it may hold "%" from a peer.
    ::syslog(priority, "%s", line.c_str());
}

} // namespace

void OpenHelperLog(LogCopy copy)
{
    // openlog keeps the pointer: the identity must outlive every call, hence a literal.
    ::openlog("InstallHelper", LOG_PID | (copy == LogCopy::AlsoStandardError ? LOG_PERROR : 0), LOG_DAEMON);
}

void HelperSyslog(int priority, const std::string& line)
{
    WriteSyslog(priority, EscapeForLog(line));
}

std::string EscapeForLog(std::string_view value)
{
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value)
        AppendEscaped(escaped, static_cast<unsigned char>(c));
    return escaped;
}

std::string QuoteForLog(std::string_view value, std::size_t limit)
{
    std::string quoted = "\"";
    std::string piece;
    std::size_t taken = 0;
    for (; taken < value.size(); ++taken)
    {
        piece.clear();
        AppendEscaped(piece, static_cast<unsigned char>(value[taken]));
        if (quoted.size() - 1 + piece.size() > limit)
            break;
        quoted += piece;
    }
    if (taken == value.size())
        return quoted + "\"";
    // Bytes from 0x80 up are kept as they are, one for one, so the partial character's bytes
    // are the last ones written.
    quoted.resize(quoted.size() - UnfinishedCharacter(quoted));
    return quoted + "\"[cut from " + std::to_string(value.size()) + " bytes]";
}

std::string CallerLogLine(const Platform::PeerCredentials& caller, const std::string& event,
                          std::initializer_list<LogField> fields)
{
    std::string line = "pid=" + std::to_string(caller.pid) + " uid=" + std::to_string(caller.uid) +
                       " exe=" + QuoteForLog(caller.executable) + " " + EscapeForLog(event);
    for (const LogField& field : fields)
    {
        line += ' ';
        line += field.name;
        line += '=';
        line += QuoteForLog(field.value);
    }
    return line;
}

LogRateLimiter::LogRateLimiter(std::size_t lines, std::size_t bytes, std::chrono::steady_clock::duration window,
                               std::size_t users, Clock clock)
    : m_lines(static_cast<double>(std::max<std::size_t>(lines, 1))),
      m_bytes(static_cast<double>(std::max<std::size_t>(bytes, 1))),
      m_window(window.count() > 0 ? window : std::chrono::seconds(1)),
      m_clock(std::move(clock)),
      m_buckets(std::max<std::size_t>(users, 1))
{
}

bool LogRateLimiter::Allow(uid_t user, std::size_t lineBytes)
{
    Dropped dropped;
    return Allow(user, lineBytes, dropped);
}

bool LogRateLimiter::Allow(uid_t user, std::size_t lineBytes, Dropped& dropped)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = m_clock();
    Poco::SharedPtr<Bucket> bucket = m_buckets.get(user);
    if (bucket.isNull())
    {
        // A user not seen lately (or forgotten) starts with a full allowance.
        bucket = new Bucket{m_lines, m_bytes, now, Dropped()};
        m_buckets.add(user, bucket);
    }
    if (now > bucket->last)
    {
        const double share =
            std::chrono::duration<double>(now - bucket->last).count() / std::chrono::duration<double>(m_window).count();
        bucket->lines = std::min(m_lines, bucket->lines + share * m_lines);
        bucket->bytes = std::min(m_bytes, bucket->bytes + share * m_bytes);
        bucket->last = now;
    }
    // A line longer than the whole allowance costs all of it rather than never passing.
    const double cost = std::min(m_bytes, static_cast<double>(lineBytes));
    if (bucket->lines < 1.0 || bucket->bytes < cost)
    {
        ++bucket->dropped.lines;
        bucket->dropped.bytes += lineBytes;
        return false;
    }
    bucket->lines -= 1.0;
    bucket->bytes -= cost;
    dropped = bucket->dropped;
    bucket->dropped = Dropped();
    return true;
}

std::size_t LogRateLimiter::TrackedUsers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buckets.size();
}

bool HelperSyslogLimited(LogRateLimiter& limiter, const Platform::PeerCredentials& caller, int priority,
                         const std::string& event, std::initializer_list<LogField> fields)
{
    const std::string line = CallerLogLine(caller, event, fields);
    LogRateLimiter::Dropped dropped;
    // By account: a user's subordinate uids share its allowance, so switching uids in a user
    // namespace buys no more lines.
    if (!limiter.Allow(caller.Account(), line.size(), dropped))
        return false;
    if (dropped.lines > 0)
        WriteSyslog(LOG_WARNING, "uid=" + std::to_string(caller.Account()) + " log lines suppressed: " +
                                     std::to_string(dropped.lines) + " (" + std::to_string(dropped.bytes) + " bytes)");
    WriteSyslog(priority, line);
    return true;
}

bool HelperSyslogForCaller(const Platform::PeerCredentials& caller, int priority, const std::string& event,
                           std::initializer_list<LogField> fields)
{
    // Callers may ask as often as they like; the log must not grow with them.
    static LogRateLimiter limiter;
    return HelperSyslogLimited(limiter, caller, priority, event, fields);
}

} // namespace Velmora::Helper
