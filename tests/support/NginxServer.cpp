/*
 * Runs a real nginx as a child process for as long as the object lives. The constructor makes the
 * directories and then calls Launch, which picks a port, writes a configuration, spawns the
 * program and polls the port until it answers. Only a start that answered sets m_pid, so a
 * positive m_pid tells the rest of the class that there is a process to use and to end. The
 * configuration, logs and temporary paths sit below m_directory, where the log readers find them.
 */
#include "NginxServer.h"

#include "PeerProcess.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace Velmora::Test
{

namespace
{

// An absolute path, because posix_spawn does not search PATH; Available checks the same file that
// Launch starts.
const char* const NginxProgram = "/usr/sbin/nginx";

} // namespace

bool NginxServer::Available()
{
    return boost::filesystem::exists(NginxProgram);
}

NginxServer::NginxServer(std::string serverLines) : m_serverLines(std::move(serverLines))
{
    boost::filesystem::create_directories(Root());
    // Parent of the five temp paths in the configuration: nginx creates each of those itself, but
    // not the directory above them.
    boost::filesystem::create_directories(m_directory / "temp");
    // The probe port may be taken by someone else before nginx binds it: try a few.
    for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt)
        Launch();
}

NginxServer::~NginxServer()
{
    // Runs before the members are destroyed, so nginx has ended by the time m_directory goes.
    // After a failed start m_pid is still -1 and this does nothing.
    Terminate();
}

std::string NginxServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string NginxServer::ErrorLog() const
{
    return ReadFile(m_directory / "error.log");
}

std::string NginxServer::AccessLog() const
{
    // nginx writes a request's line after the answer has gone out, so a client can be done
    // before the line is there: wait until the log stops growing (bounded).
    std::string log = ReadFile(m_directory / "access.log");
    // At most 40 rounds of 50 ms, about two seconds. An empty log never counts as settled, so a
    // call made before any request takes all the rounds and returns an empty string.
    for (int i = 0; i < 40; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string again = ReadFile(m_directory / "access.log");
        if (again == log && !log.empty())
            break;
        log = std::move(again);
    }
    return log;
}

bool NginxServer::Launch()
{
    if (!Available())
        return false;
    // Asked for anew on each attempt, since the previous port may have been lost to another
    // process. It goes into the configuration below, so it must be known first.
    m_port = FreeLoopbackPort();
    const std::string prefix = m_directory.Path();
    const std::string temp = m_directory / "temp";
    // One process, no user switch: serves files of the temporary directory whoever runs it.
    const std::string config = "daemon off;\n"
                               "master_process off;\n"
                               "worker_processes 1;\n"
                               "pid " +
                               prefix +
                               "/nginx.pid;\n"
                               "error_log " +
                               prefix +
                               "/error.log warn;\n"
                               "events { worker_connections 64; }\n"
                               "http {\n"
                               "  log_format ranges '$request $status range=$http_range sent=$body_bytes_sent';\n"
                               "  access_log " +
                               prefix +
                               "/access.log ranges;\n"
                               "  default_type application/octet-stream;\n"
                               "  sendfile on;\n"
                               "  client_body_temp_path " +
                               temp +
                               "/body;\n"
                               "  proxy_temp_path " +
                               temp +
                               "/proxy;\n"
                               "  fastcgi_temp_path " +
                               temp +
                               "/fastcgi;\n"
                               "  uwsgi_temp_path " +
                               temp +
                               "/uwsgi;\n"
                               "  scgi_temp_path " +
                               temp +
                               "/scgi;\n"
                               "  server {\n"
                               "    listen 127.0.0.1:" +
                               std::to_string(m_port) +
                               ";\n"
                               "    root " +
                               Root() + ";\n" + m_serverLines +
                               "  }\n"
                               "}\n";
    const std::string configPath = m_directory / "nginx.conf";
    if (!WriteFile(configPath, config))
        return false;

    const std::string errorLog = m_directory / "error.log";
    // With -e, messages from before the configuration is read land in the same log. argv points
    // into these strings, so the vector must not change until the spawn.
    std::vector<std::string> arguments = {NginxProgram, "-p", prefix + "/", "-c", configPath, "-e", errorLog};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, NginxProgram, nullptr, nullptr, argv.data(), environ) != 0)
        return false;

    // Generous: only a hung start ends this early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        // nginx exited before it answered, for example because the port was taken. This waitpid
        // has already reaped it, so nothing is left to kill and the constructor may try again.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return false;
        if (AnswersOnLoopback(m_port))
        {
            m_pid = pid;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running but silent at the deadline. SIGKILL cannot be ignored, so the blocking waitpid
    // returns and no zombie stays behind; m_pid was never set.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

void NginxServer::Terminate()
{
    TerminateChild(m_pid);
}

} // namespace Velmora::Test
