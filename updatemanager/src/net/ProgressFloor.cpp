/*
 * Watches a transfer from a second thread and cuts it when too few bytes arrive in a window or the
 * whole takes too long. The transferring thread calls Begin, then Count as data comes in, then
 * End; Run sleeps until the nearer deadline and works it out afresh on each wake. All of them
 * share the counters and time points under m_mutex, and WasCut and Why tell the outcome until the
 * next Begin.
 */
#include "net/ProgressFloor.h"

#include "CLog.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace Velmora::UpdateManager
{

namespace
{

// Seconds as the user reads them ("60 s", "2.5 s").
std::string SecondsText(ProgressFloor::Clock::duration duration)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0)
    {
        // Adding 1000 keeps the leading zeros of the fraction: 2050 ms leaves 50, "1050" becomes
        // "050", and without its last zero the text is "2.05 s".
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0')
            fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

// The test seam's window, when it shortens the default; zero otherwise.
ProgressFloor::Clock::duration TestWindow()
{
    const char* text = std::getenv("VELMORA_TEST_PROGRESS_WINDOW_MS");
    if (text == nullptr || *text == '\0')
        return ProgressFloor::Clock::duration::zero();
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    // The whole text must be a positive number: "500ms", "0" and "-5" all leave the default in
    // force.
    if (*end != '\0' || ms <= 0)
        return ProgressFloor::Clock::duration::zero();
    const std::chrono::milliseconds window(ms);
    return window < ProgressFloor::Window ? window : ProgressFloor::Clock::duration::zero();
}

} // namespace

ProgressFloor::Bounds ProgressFloor::Default()
{
    Bounds bounds;
    if (const Clock::duration shorter = TestWindow(); shorter != Clock::duration::zero())
        bounds.window = shorter;
    return bounds;
}

ProgressFloor::Clock::duration ProgressFloor::DefaultQueryLimit()
{
    const Clock::duration shorter = TestWindow();
    // With the variable at 5000 the limit is 5 s; unset, or at 60000 and above, it stays at
    // QueryLimit.
    return shorter != Clock::duration::zero() && shorter < QueryLimit ? shorter : Clock::duration(QueryLimit);
}

// cut runs while m_mutex is held, so it must not call back into this object's locking methods: the
// mutex is not recursive and the watch's thread would block on itself.
ProgressFloor::ProgressFloor(std::function<void()> cut) : m_cut(std::move(cut))
{
}

ProgressFloor::~ProgressFloor()
{
    {
        // The lock is released before the join, because Run needs the mutex to see m_stopping and
        // leave its loop.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_active = false;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void ProgressFloor::Begin(const Bounds& bounds)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bounds = bounds;
        m_active = true;
        m_wasCut = false;
        m_why.clear();
        m_start = Clock::now();
        m_windowStart = m_start;
        m_counted = 0;
        m_windowBase = 0;
        // Started with the first transfer: a client that never sends one costs no thread.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Run(); });
    }
    m_changed.notify_all();
}

void ProgressFloor::Count(std::int64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_active)
        return;
    m_counted += bytes;
    // Reaching the floor opens a new window, and any surplus is not carried over. With 64 KiB,
    // pieces of 40 and 30 KiB make 70: the base moves to 70 KiB, and the next window needs 64 KiB
    // more. The watch need not be woken, since it finds the later deadline when the old one
    // passes.
    if (m_counted - m_windowBase >= m_bounds.floorBytes)
    {
        m_windowBase = m_counted;
        m_windowStart = Clock::now();
    }
}

void ProgressFloor::RestartWindow()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bytes of the unfinished window are dropped along with its time. The bound on the whole
    // transfer still runs from m_start.
    m_windowBase = m_counted;
    m_windowStart = Clock::now();
}

void ProgressFloor::End()
{
    // Waits for a cut already under way, as Run holds this mutex throughout it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = false;
}

bool ProgressFloor::WasCut() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wasCut;
}

std::string ProgressFloor::Why() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_why;
}

void ProgressFloor::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping)
    {
        // Between transfers there is no deadline, so the thread sleeps until Begin or the
        // destructor notifies it.
        if (!m_active)
        {
            m_changed.wait(lock);
            continue;
        }
        const Clock::time_point windowEnd = m_windowStart + m_bounds.window;
        const bool bounded = m_bounds.whole != Clock::duration::zero();
        // With both bounds at 60 s and the window restarted 10 s in, the window ends at 70 s but
        // the whole at 60 s, so 60 s is the deadline.
        const Clock::time_point deadline = bounded ? std::min(windowEnd, m_start + m_bounds.whole) : windowEnd;
        if (Clock::now() < deadline)
        {
            // Woken early by a new transfer or the end; the window may also have moved meanwhile.
            m_changed.wait_until(lock, deadline);
            continue;
        }
        // On a tie the bound on the whole transfer is named as the cause.
        m_why = bounded && m_start + m_bounds.whole <= windowEnd
                    ? "the server did not send its whole answer within " + SecondsText(m_bounds.whole)
                    : "the server sent less than " + std::to_string(m_bounds.floorBytes / 1024) + " KiB in " +
                          SecondsText(m_bounds.window);
        m_wasCut = true;
        // Cleared before the cut, so a transfer is cut at most once and the loop goes back to
        // waiting.
        m_active = false;
        VELMORA_LOG("web", LogLevel::Error, "Transfer cut: " << m_why);
        // Under the lock: an End that returned has made sure no later transfer is cut for this one.
        m_cut();
    }
}

} // namespace Velmora::UpdateManager
