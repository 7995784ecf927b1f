#pragma once

#include <functional>
#include <mutex>

namespace Velmora
{

// What a worker calls when it has something for the thread that owns the work (an answer in,
// a transfer or an install over), so that thread acts at once instead of on its next poll.
// Workers may hold it longer than its owner lives: once cleared, a call does nothing, and no
// call is still running when Clear returns.
class WakeUp
{
public:
    // The call must be quick and safe from any thread (e.g. posting to a message queue).
    void Set(std::function<void()> call)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_call = std::move(call);
    }
    void Clear() { Set(nullptr); }

    void operator()() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_call)
            m_call();
    }

private:
    mutable std::mutex m_lock;
    std::function<void()> m_call;
};

} // namespace Velmora
