#pragma once

#include "TemporaryDirectory.h"

#include <string>
#include <sys/types.h>

namespace Velmora::Test
{

// A real nginx serving a directory of files on a loopback port: private configuration, logs
// and prefix in a temporary directory; started by the constructor, stopped by the destructor.
// No root rights needed (and none used when the tests run as root).
//
//   NginxServer nginx;
//   WriteFile(nginx.Root() + "/big.bin", bytes);
//   downloader.StartDownload({nginx.Url("/big.bin"), ...}, DownloadScope::SingleFile);
class NginxServer
{
public:
    // Whether the nginx program is installed; tests skip themselves otherwise.
    static bool Available();

    // serverLines go into the server block as they are (e.g. a location that redirects).
    explicit NginxServer(std::string serverLines = std::string());
    ~NginxServer();

    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // True once nginx answers on its port.
    bool IsRunning() const { return m_pid > 0; }
    // Directory served at "/".
    std::string Root() const { return m_directory / "root"; }
    unsigned short Port() const { return m_port; }
    std::string Url(const std::string& path) const;
    // nginx's error log, for diagnostics.
    std::string ErrorLog() const;
    // One line per answered request: "GET /path HTTP/1.1 206 range=bytes=N- sent=BODYBYTES".
    std::string AccessLog() const;

private:
    bool Launch();
    void Terminate();

    TemporaryDirectory m_directory;
    const std::string m_serverLines;
    unsigned short m_port = 0;
    pid_t m_pid = -1;
};

} // namespace Velmora::Test
