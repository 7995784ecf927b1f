#pragma once

#include "Result.h"

#include <string>

namespace Velmora::UpdateManager
{

// Which proxy a request goes through, chosen from the settings as curl chooses it: http_proxy
// for http (never the upper-case form, which a CGI request can set), https_proxy or HTTPS_PROXY
// for https, and no_proxy or NO_PROXY for the hosts that go straight to their server.
//
// no_proxy is a list separated by commas (or blanks) of:
//   "*"                        every host
//   name, .name, *.name        that host and every host below it, in any case
//   address                    that address only (IPv6 with or without brackets)
//   address/bits               every address of that block ("127.0.0.0/8", "fd00::/8")
// each optionally followed by ":port" (an IPv6 address then in brackets), which limits the entry
// to requests to that port. A name never matches an address nor an address a name: nothing is
// looked up.
class ProxySelection
{
public:
    struct Proxy
    {
        // Empty: straight to the server.
        std::string host;
        unsigned short port = 0;
        std::string username;
        std::string password;
    };

    // curl's port for a proxy given without one.
    static constexpr unsigned short DefaultPort = 1080;

    ProxySelection(std::string httpProxy, std::string httpsProxy, std::string noProxy);
    // The settings of this process's environment, read now.
    static ProxySelection FromEnvironment();

    // The proxy for a request to scheme://host:port. Fails, with a log line that hides the
    // setting's credentials, when the setting cannot be used: another scheme than http://, no
    // host, a port that is not one.
    Result For(const std::string& scheme, const std::string& host, unsigned short port, Proxy& proxy) const;

    // Whether noProxy sends a request to host:port straight to its server.
    static bool Bypasses(const std::string& noProxy, const std::string& host, unsigned short port);

private:
    std::string m_httpProxy;
    std::string m_httpsProxy;
    std::string m_noProxy;
};

} // namespace Velmora::UpdateManager
