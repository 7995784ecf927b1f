#pragma once

#include "MessageConnection.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

// The unprivileged user the attack tests act as.
constexpr uid_t kNobody = 65534;

// A child process running as uid/gid kNobody (which needs root). Its body does its part, and
// whatever it returns is reported to the parent (Ready); the child then holds everything it
// opened until the parent calls Finish. The child is forked from a threaded process: the bodies
// of the unit tests keep to plain system calls (under AddressSanitizer an allocation there can
// wait forever for a lock another thread held at the fork).
class NobodyChild
{
public:
    explicit NobodyChild(const std::function<int()>& body)
    {
        int report[2] = {-1, -1};
        int hold[2] = {-1, -1};
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::close(report[0]);
            ::close(hold[1]);
            const rlimit files{4096, 4096};
            ::setrlimit(RLIMIT_NOFILE, &files);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(100);
            const unsigned char result = static_cast<unsigned char>(body());
            (void)!::write(report[1], &result, 1);
            char ignored = 0;
            (void)!::read(hold[0], &ignored, 1); // until the parent is done
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        m_report = report[0];
        m_hold = hold[1];
    }
    ~NobodyChild() { Finish(); }

    // What the body returned; -1 when it did not end within the hang limit.
    int Ready()
    {
        pollfd wait = {m_report, POLLIN, 0};
        unsigned char result = 0;
        if (m_report < 0 || ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) != 1 ||
            ::read(m_report, &result, 1) != 1)
            return -1;
        m_reported = true;
        return result;
    }
    void Finish()
    {
        if (m_hold >= 0)
            ::close(m_hold);
        if (m_report >= 0)
            ::close(m_report);
        m_hold = m_report = -1;
        if (m_pid > 0)
        {
            if (!m_reported)
                ::kill(m_pid, SIGKILL); // a stuck body must not hang the test as well
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_report = -1;
    int m_hold = -1;
    bool m_reported = false;
};

// Runs body on a thread of its own whose effective uid and gid are uid (kNobody; which needs root),
// for work that a forked child could not do safely, such as a client with threads of its own.
// The raw system calls change that thread alone (and the threads it starts), where glibc's
// setuid changes every thread; a peer's credentials are the effective ones. -1 when the switch
// failed.
inline int AsUserOnAThread(uid_t uid, const std::function<int()>& body)
{
    int result = -1;
    std::thread([&] {
        if (::syscall(SYS_setresgid, -1, uid, -1) == 0 && ::syscall(SYS_setresuid, -1, uid, -1) == 0)
            result = body();
    }).join();
    return result;
}

inline int AsNobodyOnAThread(const std::function<int()>& body)
{
    return AsUserOnAThread(kNobody, body);
}

// A non-blocking connection to the socket at path, retried while the listener's queue is full
// (bounded); -1 when none was made.
inline int ConnectRaw(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    for (int attempt = 0; attempt < 2000; ++attempt)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            return fd;
        const int error = errno;
        ::close(fd);
        if (error != EAGAIN)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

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

// The name the listener of service gives in its answer to {"ask": "who"} (the test listeners'
// request), or "error" when none answers.
inline std::string WhoAnswers(const char* service)
{
    auto connection = Platform::MessageConnection::Create(service, Platform::ServiceScope::User);
    connection->Resume();
    Collector<Platform::ChannelEvent> replies;
    Platform::MessageDictionary request;
    request.SetString("ask", "who");
    connection->SendWithReply(request, [&replies](const Platform::ChannelEvent& event) { replies.Add(event); });
    if (!replies.Wait(1) || replies.Values()[0].IsError())
        return "error";
    std::string from;
    replies.Values()[0].message.GetString("from", from);
    return from;
}

} // namespace Velmora::Testing
