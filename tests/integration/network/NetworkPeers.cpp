/*
 * Starts real servers as child processes for the network tests and stops them again. PeerProcess
 * spawns a program with its output sent to a file and watches it; TinyProxy and HttpBin build on
 * it, each with a temporary directory of its own. They find their port in opposite ways: TinyProxy
 * picks one and writes it into the configuration, HttpBin lets the server choose and reads it from
 * the output. Constructors do not throw for a failed start, so callers must ask IsRunning first.
 */
#include "NetworkPeers.h"

#include "PeerProcess.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace Velmora::Test
{

namespace
{

const char* const TinyProxyProgram = "/usr/bin/tinyproxy";
const char* const DebianPython = "/usr/bin/python3";
const char* const HttpBinModule = "/usr/lib/python3/dist-packages/httpbin/core.py";

// Generous: only a hung start takes this long.
constexpr std::chrono::seconds StartTimeout{30};

// Serves httpbin's Flask application; prints the port the system chose, then serves.
const char* const HttpBinScript = R"(
import logging
import httpbin
from werkzeug.serving import make_server
logging.getLogger("werkzeug").setLevel(logging.ERROR)
server = make_server("127.0.0.1", 0, httpbin.app, threaded=True)
print(server.server_port, flush=True)
server.serve_forever()
)";

} // namespace

PeerProcess::~PeerProcess()
{
    Stop();
}

// Needs at least one argument, and the first must be a path, since posix_spawn does not search
// PATH. A process started earlier must be stopped before, because its pid is overwritten here.
bool PeerProcess::Start(const std::vector<std::string>& arguments, const std::string& outputPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added: standard output is already the file when
    // standard error is made a copy of it, so both share one file offset and do not overwrite each
    // other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // argv wants writable strings, hence the copies. They are complete before the first pointer is
    // taken, as a growing vector would move them.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of -1, and on failure m_pid keeps its
    // old value.
    if (result != 0)
        return false;
    m_pid = pid;
    return true;
}

bool PeerProcess::IsRunning()
{
    if (m_pid <= 0)
        return false;
    // With WNOHANG the call returns 0 while the child runs and its pid once it has ended. That
    // also reaps the child, after which the system may reuse the number, so it is forgotten at
    // once.
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
    {
        m_pid = -1;
        return false;
    }
    return true;
}

bool PeerProcess::WaitUntilAnswering(unsigned short port)
{
    const auto deadline = std::chrono::steady_clock::now() + StartTimeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Asked in each round before the port, so a program that quits on a bad start costs a
        // moment and not the full timeout.
        if (!IsRunning())
            return false;
        if (AnswersOnLoopback(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void PeerProcess::Stop()
{
    TerminateChild(m_pid);
}

bool TinyProxy::Available()
{
    return boost::filesystem::exists(TinyProxyProgram);
}

TinyProxy::TinyProxy(const std::vector<unsigned short>& connectPorts, const std::string& user,
                     const std::string& password)
{
    // The probed port may be taken before tinyproxy binds it: try a few.
    for (int attempt = 0; attempt < 5 && !m_running; ++attempt)
    {
        m_port = FreeLoopbackPort();
        std::string config = "Port " + std::to_string(m_port) +
                             "\n"
                             "Listen 127.0.0.1\n"
                             "Timeout 30\n"
                             "MaxClients 16\n"
                             "Allow 127.0.0.1\n"
                             "LogLevel Info\n"
                             "LogFile \"" +
                             (m_directory / "tinyproxy.log") + "\"\n";
        for (const unsigned short port : connectPorts)
            config += "ConnectPort " + std::to_string(port) + "\n";
        // Without a user no BasicAuth line is written, and the proxy asks for no credentials.
        if (!user.empty())
            config += "BasicAuth " + user + " " + password + "\n";
        const std::string configPath = m_directory / "tinyproxy.conf";
        if (!WriteFile(configPath, config))
            return;
        // Ends the process of the previous attempt, which may still run without answering. On the
        // first attempt there is none yet.
        m_process.Stop();
        // With -d tinyproxy stays in the foreground. Otherwise it would detach, and the pid held
        // here would no longer be the server's.
        if (!m_process.Start({TinyProxyProgram, "-d", "-c", configPath}, m_directory / "output.txt"))
            return;
        m_running = m_process.WaitUntilAnswering(m_port);
    }
}

std::string TinyProxy::Url(const std::string& user, const std::string& password) const
{
    const std::string credentials = user.empty() ? std::string() : user + ":" + password + "@";
    return "http://" + credentials + "127.0.0.1:" + std::to_string(m_port);
}

std::string TinyProxy::Log() const
{
    return ReadFile(m_directory / "tinyproxy.log") + ReadFile(m_directory / "output.txt");
}

bool HttpBin::Available()
{
    return boost::filesystem::exists(DebianPython) && boost::filesystem::exists(HttpBinModule);
}

// The script prints its port as the first line of output, and the loop polls the file for it. The
// members' order matters at the end: m_process is declared after m_directory, so the server is
// stopped before its directory goes.
HttpBin::HttpBin()
{
    const std::string output = m_directory / "output.txt";
    if (!m_process.Start({DebianPython, "-c", HttpBinScript}, output))
        return;
    const auto deadline = std::chrono::steady_clock::now() + StartTimeout;
    while (m_port == 0 && std::chrono::steady_clock::now() < deadline && m_process.IsRunning())
    {
        const std::string text = ReadFile(output);
        const std::size_t end = text.find('\n');
        // Waits for the line break, because a poll may see a half-written line: "80" of "8080"
        // would pass as a port.
        if (end != std::string::npos)
        {
            try
            {
                // An error message instead of a number makes stoul throw. Standard error goes to
                // the same file, so a Python traceback lands here as well.
                m_port = static_cast<unsigned short>(std::stoul(text.substr(0, end)));
            }
            catch (const std::exception&)
            {
                // Not a port: the server failed to start; its output tells why.
                break;
            }
        }
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_running = m_port != 0 && m_process.WaitUntilAnswering(m_port);
}

// The path is appended as it is and has to begin with a slash.
std::string HttpBin::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string HttpBin::Output() const
{
    return ReadFile(m_directory / "output.txt");
}

} // namespace Velmora::Test
