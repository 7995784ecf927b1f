#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Velmora::UpdateManager
{

// Ends an answer that comes too slowly: a server that sends a byte now and then is never silent
// long enough for a read's time-out, and the head is read by POCO in many small reads, so only a
// deadline that cuts the connection from another thread bounds it. One watch per client; its
// thread sleeps until the earliest deadline of the transfer in progress.
class ProgressFloor
{
public:
    using Clock = std::chrono::steady_clock;

    // Each FloorBytes of an answer (its head counts as none) must arrive within Window of the
    // previous ones: about 1 KiB/s, far below any link that works at all (a 21 MB installer would
    // take five and a half hours), so only answers that are stalled for good end. A minute lets
    // TCP's retransmission back-off and a mobile hand-over pass; 64 KiB is four TLS records.
    static constexpr std::int64_t FloorBytes = 64 * 1024;
    static constexpr std::chrono::seconds Window{60};
    // A resources query is a small JSON answer the user waits for with the window up: all of it,
    // redirects included, within a minute.
    static constexpr std::chrono::seconds QueryLimit{60};

    struct Bounds
    {
        std::int64_t floorBytes = FloorBytes;
        Clock::duration window = Window;
        // Zero: no bound on the whole transfer.
        Clock::duration whole = Clock::duration::zero();
    };

    // The bounds in force. For tests only, VELMORA_TEST_PROGRESS_WINDOW_MS may shorten the window
    // and the query's limit (never lengthen them), so that a test of a slow server ends in
    // seconds; the updater runs as its user, and nothing privileged reads it.
    static Bounds Default();
    static Clock::duration DefaultQueryLimit();

    // cut is called, from the watch's thread, when a transfer falls below its bounds.
    explicit ProgressFloor(std::function<void()> cut);
    ~ProgressFloor();

    ProgressFloor(const ProgressFloor&) = delete;
    ProgressFloor& operator=(const ProgressFloor&) = delete;

    // Watches a transfer from now on, in place of any earlier one.
    void Begin(const Bounds& bounds);
    // Body bytes that arrived (on the transferring thread).
    void Count(std::int64_t bytes);
    // Starts the current window again: the time since was spent by the caller, not the server.
    void RestartWindow();
    // The transfer is over; no cut happens for it after this returns.
    void End();

    bool WasCut() const;
    // Why the last transfer was cut, in words for the user; empty when it was not.
    std::string Why() const;

private:
    void Run();

    std::function<void()> m_cut;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    bool m_stopping = false;
    bool m_active = false;
    bool m_wasCut = false;
    std::string m_why;
    Bounds m_bounds;
    Clock::time_point m_start;
    Clock::time_point m_windowStart;
    std::int64_t m_counted = 0;
    std::int64_t m_windowBase = 0;
};

} // namespace Velmora::UpdateManager
