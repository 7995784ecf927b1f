#pragma once

#include "PeerProcess.h"
#include "TemporaryDirectory.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace Velmora::Test
{

// A program a test starts on the loopback interface and stops again; its output goes to a file.
class PeerProcess
{
public:
    PeerProcess() = default;
    ~PeerProcess();

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts arguments[0] with the arguments, standard output and error into outputPath.
    bool Start(const std::vector<std::string>& arguments, const std::string& outputPath);
    // Waits (generously) until something accepts connections on the port; false when the
    // program ended or never answered.
    bool WaitUntilAnswering(unsigned short port);
    bool IsRunning();
    // SIGTERM, then SIGKILL when it does not end within a few seconds.
    void Stop();

private:
    pid_t m_pid = -1;
};

// Debian's tinyproxy with a private configuration: listens on a free loopback port, allows
// 127.0.0.1, tunnels CONNECT only to the ports given, asks for Basic credentials when a user
// is given. Started by the constructor, stopped by the destructor.
class TinyProxy
{
public:
    static bool Available();

    explicit TinyProxy(const std::vector<unsigned short>& connectPorts, const std::string& user = std::string(),
                       const std::string& password = std::string());

    bool IsRunning() const { return m_running; }
    unsigned short Port() const { return m_port; }
    // "http://127.0.0.1:PORT", with "user:password@" when credentials are given.
    std::string Url(const std::string& user = std::string(), const std::string& password = std::string()) const;
    // tinyproxy's log: one "Request (file descriptor N): METHOD TARGET HTTP/1.1" line per request.
    std::string Log() const;

private:
    TemporaryDirectory m_directory;
    PeerProcess m_process;
    unsigned short m_port = 0;
    bool m_running = false;
};

// Debian's python3-httpbin served by its own WSGI application under werkzeug's threaded
// HTTP/1.1 server on a free loopback port (the port is chosen by the server and read from its
// output). Started by the constructor, stopped by the destructor.
class HttpBin
{
public:
    static bool Available();

    HttpBin();

    bool IsRunning() const { return m_running; }
    std::string Url(const std::string& path) const;
    std::string Output() const;

private:
    TemporaryDirectory m_directory;
    PeerProcess m_process;
    unsigned short m_port = 0;
    bool m_running = false;
};

} // namespace Velmora::Test
