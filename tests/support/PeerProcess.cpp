/*
 * Helpers for running a server program beside a test: finding and probing loopback ports, ending a
 * child, and looking into processes through /proc. The /proc readers share ReadProcFile and
 * StatAfterName, which turn a vanished process into an empty string, so a process that ends during
 * a look yields an empty or "gone" result instead of an error.
 */
#include "PeerProcess.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace Velmora::Test
{

unsigned short FreeLoopbackPort()
{
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    // Port 0 let the system choose; the chosen number has to be read while the socket is still
    // open.
    const unsigned short port = probe.address().port();
    probe.close();
    return port;
}

bool AnswersOnLoopback(unsigned short port)
{
    try
    {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(1, 0));
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// pid must be a child of this process, as waitpid reaps no other. It is set to -1 only after the
// child is reaped, so a second call cannot signal a reused pid.
void TerminateChild(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
        {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

namespace
{

std::string ReadProcFile(pid_t pid, const char* name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of /proc/PID/stat after the command name, which may hold anything.
std::string StatAfterName(pid_t pid)
{
    const std::string stat = ReadProcFile(pid, "stat");
    // The last ')' ends the name even if the name holds one itself, as the later fields have none.
    // "42 (a) b) S 7" gives "S 7": the +2 skips the bracket and the space.
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? std::string() : stat.substr(end + 2);
}

bool IsNumber(const char* name)
{
    // all_of is true for an empty range, so the empty name is ruled out first.
    return *name != '\0' &&
           std::all_of(name, name + std::char_traits<char>::length(name), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::vector<pid_t> ChildProcesses(pid_t parent)
{
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent* entry = ::readdir(proc))
    {
        if (!IsNumber(entry->d_name))
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        std::istringstream fields(StatAfterName(pid));
        char state = 0;
        long ppid = -1;
        // State and parent pid are the first two fields after the name. If the process has gone
        // since readdir, the extraction fails and it is skipped; zombies (Z) and dead entries (X)
        // are not counted as live.
        if (fields >> state >> ppid && ppid == parent && state != 'Z' && state != 'X')
            children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

long ProcessUid(pid_t pid)
{
    std::istringstream status(ReadProcFile(pid, "status"));
    for (std::string line; std::getline(status, line);)
    {
        // The line lists several uids separated by tabs, the real one first: atol skips the
        // leading tab and stops at the next.
        if (line.compare(0, 4, "Uid:") == 0)
            return std::atol(line.c_str() + 4);
    }
    return -1;
}

char ProcessState(pid_t pid)
{
    const std::string fields = StatAfterName(pid);
    return fields.empty() ? 0 : fields[0];
}

std::vector<std::pair<int, std::string>> OpenDescriptors(pid_t pid)
{
    std::vector<std::pair<int, std::string>> open;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(directory.c_str());
    if (fds == nullptr)
        return open;
    while (const dirent* entry = ::readdir(fds))
    {
        if (!IsNumber(entry->d_name))
            continue;
        char target[4096];
        const ssize_t length = ::readlink((directory + "/" + entry->d_name).c_str(), target, sizeof(target));
        // readlink adds no terminating null, so the length bounds the string. A link that cannot
        // be read keeps its number with an empty target.
        open.emplace_back(std::atoi(entry->d_name), length > 0 ? std::string(target, length) : std::string());
    }
    ::closedir(fds);
    std::sort(open.begin(), open.end());
    return open;
}

} // namespace Velmora::Test
