#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Testing
{

// Generous limit that only catches hangs.
constexpr auto kHangLimit = std::chrono::seconds(20);

// A private directory for service sockets (and helper tools), set in the environment for the
// lifetime of the object and removed afterwards.
class ScopedPrivateDirectory
{
public:
    explicit ScopedPrivateDirectory(const char* variable) : m_variable(variable)
    {
        char pattern[] = "/tmp/velmora-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
        ::setenv(m_variable, m_path.c_str(), 1);
    }
    ~ScopedPrivateDirectory()
    {
        ::unsetenv(m_variable);
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }

private:
    const char* m_variable;
    std::string m_path;
};

// Collects values handed over from another thread; Wait returns once count arrived.
template <typename T>
class Collector
{
public:
    void Add(T value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(std::move(value));
        m_changed.notify_all();
    }
    bool Wait(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kHangLimit, [&] { return m_values.size() >= count; });
    }
    std::vector<T> Values()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_values;
};

// A gate a handler waits at until the test opens it.
class Gate
{
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kHangLimit, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

inline std::size_t CountEntries(const char* directory)
{
    std::size_t count = 0;
    DIR* dir = ::opendir(directory);
    if (dir == nullptr)
        return 0;
    while (const dirent* entry = ::readdir(dir))
    {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count;
}

inline std::size_t ThreadCount()
{
    return CountEntries("/proc/self/task");
}

inline std::size_t OpenDescriptorCount()
{
    return CountEntries("/proc/self/fd");
}

} // namespace Velmora::Testing
