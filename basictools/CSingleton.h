#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// Process-wide single instance of T, created on first use. T derives from CSingleton<T>.
// The holder is an atomic pointer published with release/acquire, so the lock-free fast
// path of Instance never sees a half-constructed object.
template <typename T>
class CSingleton
{
public:
    virtual ~CSingleton() = default;

    static T& Instance()
    {
        if (T* existing = s_instance.load(std::memory_order_acquire))
            return *existing;
        std::lock_guard<std::mutex> guard(s_lock);
        T* current = s_instance.load(std::memory_order_relaxed);
        if (!current)
        {
            current = new T();
            s_instance.store(current, std::memory_order_release);
        }
        return *current;
    }

    static void Kill()
    {
        if (!s_instance.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> guard(s_lock);
        T* current = s_instance.exchange(nullptr, std::memory_order_acq_rel);
        delete current;
    }

protected:
    CSingleton() = default;

private:
    // Deletes whatever is still held when the process exits normally.
    struct Reaper
    {
        ~Reaper() { delete s_instance.exchange(nullptr); }
    };

    static inline std::atomic<T*> s_instance{nullptr};
    static inline std::mutex s_lock;
    static inline Reaper s_reaper;
};
