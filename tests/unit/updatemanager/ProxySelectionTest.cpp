// Which proxy a request goes through, decided from the settings alone: no server needed.
#include "net/ProxySelection.h"

#include "LogCapture.h"
#include "ScopedEnvironment.h"

#include <gtest/gtest.h>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

struct BypassCase
{
    const char* noProxy;
    const char* host;
    unsigned short port;
    bool direct;
};

TEST(ProxySelection, NoProxyListDecidesWhoGoesDirect)
{
    const BypassCase cases[] = {
        {"", "example.com", 80, false},
        {"*", "example.com", 80, true},
        {"*", "127.0.0.1", 80, true},
        {"example.org, *", "example.com", 80, true},
        // Names: the host itself and every host below it, in any case, dots at either end left out.
        {"example.com", "example.com", 80, true},
        {"example.com", "www.example.com", 443, true},
        {"example.com", "notexample.com", 80, false},
        {"example.com", "example.com.evil.org", 80, false},
        {".example.com", "example.com", 80, true},
        {".example.com", "a.b.example.com", 80, true},
        {"*.example.com", "www.example.com", 80, true},
        {"*.example.com", "wwwexample.com", 80, false},
        {"example.com.", "www.example.com", 80, true},
        {"EXAMPLE.Com", "www.example.COM", 80, true},
        {"example.com", "www.example.com.", 80, true},
        {"ample.com", "example.com", 80, false},
        {"..", "example.com", 80, false},
        {"*.", "example.com", 80, false},
        // Lists: commas, blanks, empty entries.
        {"a.org,,b.org , example.com", "example.com", 80, true},
        {"a.org\tb.org example.com", "example.com", 80, true},
        {"a.org,b.org", "example.com", 80, false},
        // Ports: an entry with one is limited to it.
        {"example.com:8080", "example.com", 8080, true},
        {"example.com:8080", "example.com", 80, false},
        {"example.com:http", "example.com", 80, false},
        {"example.com:", "example.com", 80, false},
        {"example.com:70000", "example.com", 70000 % 65536, false},
        {"127.0.0.1:3128", "127.0.0.1", 3128, true},
        {"127.0.0.1:3128", "127.0.0.1", 80, false},
        // Addresses match only themselves; nothing is looked up.
        {"127.0.0.1", "127.0.0.1", 80, true},
        {"127.0.0.1", "127.0.0.2", 80, false},
        {"0.0.1", "127.0.0.1", 80, false},
        {"127.0.0.1", "localhost", 80, false},
        {"localhost", "127.0.0.1", 80, false},
        // Blocks.
        {"127.0.0.0/8", "127.0.0.1", 80, true},
        {"127.0.0.0/8", "127.255.3.4", 443, true},
        {"127.0.0.0/8", "128.0.0.1", 80, false},
        {"127.0.0.0/8", "localhost", 80, false},
        {"10.0.0.0/8, 192.168.0.0/16", "192.168.7.7", 80, true},
        {"192.168.1.0/24", "192.168.2.1", 80, false},
        {"192.168.1.7/32", "192.168.1.7", 80, true},
        {"192.168.1.7/32", "192.168.1.8", 80, false},
        {"0.0.0.0/0", "203.0.113.9", 80, true},
        {"127.0.0.0/33", "127.0.0.1", 80, false},
        {"127.0.0.0/", "127.0.0.1", 80, false},
        {"127.0.0.0/x", "127.0.0.1", 80, false},
        {"127.0.0.0/8:8080", "127.0.0.1", 8080, true},
        {"127.0.0.0/8:8080", "127.0.0.1", 80, false},
        // IPv6: with or without brackets, blocks, ports in brackets only.
        {"::1", "::1", 80, true},
        {"::1", "[::1]", 80, true},
        {"[::1]", "::1", 80, true},
        {"[::1]:8080", "::1", 8080, true},
        {"[::1]:8080", "::1", 80, false},
        {"fd00::/8", "fd12:3456::1", 80, true},
        {"FD00::/8", "FD12:3456::1", 80, true},
        {"[fd00::]/8", "fd12::1", 80, true},
        {"fd00::/8", "fe80::1", 80, false},
        {"::1/128", "::1", 80, true},
        {"::/0", "2001:db8::1", 80, true},
        {"::/0", "127.0.0.1", 80, false},
        {"127.0.0.0/8", "::1", 80, false},
        {"::1/129", "::1", 80, false},
    };
    for (const BypassCase& c : cases)
        EXPECT_EQ(c.direct, ProxySelection::Bypasses(c.noProxy, c.host, c.port))
            << "no_proxy \"" << c.noProxy << "\", host " << c.host << ":" << c.port;
}

struct SettingCase
{
    const char* scheme;
    const char* httpProxy;
    const char* httpsProxy;
    const char* noProxy;
    // Expected: host (empty: direct), port, user name, password.
    const char* host;
    unsigned short port;
    const char* username;
    const char* password;
};

TEST(ProxySelection, SettingOfTheSchemeNamesTheProxy)
{
    const SettingCase cases[] = {
        {"http", "", "", "", "", 0, "", ""},
        {"http", "http://proxy.lan:3128", "", "", "proxy.lan", 3128, "", ""},
        {"http", "HTTP://proxy.lan:3128/", "", "", "proxy.lan", 3128, "", ""},
        {"http", "proxy.lan:3128", "", "", "proxy.lan", 3128, "", ""},
        {"http", "proxy.lan", "", "", "proxy.lan", ProxySelection::DefaultPort, "", ""},
        {"http", "http://al%40ice:pa%3Ass@proxy.lan:8", "", "", "proxy.lan", 8, "al@ice", "pa:ss"},
        {"http", "http://al@proxy.lan:8", "", "", "proxy.lan", 8, "al", ""},
        {"http", "http://[::1]:3128", "", "", "::1", 3128, "", ""},
        // Each scheme its own setting.
        {"http", "", "http://secure.lan:1", "", "", 0, "", ""},
        {"https", "http://plain.lan:1", "", "", "", 0, "", ""},
        {"https", "http://plain.lan:1", "http://secure.lan:2", "", "secure.lan", 2, "", ""},
        // no_proxy before any of it.
        {"http", "http://proxy.lan:3128", "", "127.0.0.0/8", "", 0, "", ""},
        {"https", "", "http://proxy.lan:3128", "*", "", 0, "", ""},
        {"http", "http://proxy.lan:3128", "", "10.0.0.0/8", "proxy.lan", 3128, "", ""},
        // Unusable, but bypassed: never looked at.
        {"http", "socks5://proxy.lan", "", "127.0.0.1", "", 0, "", ""},
    };
    for (const SettingCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.scheme) + " with http_proxy \"" + c.httpProxy + "\", https_proxy \"" + c.httpsProxy +
                     "\", no_proxy \"" + c.noProxy + "\"");
        ProxySelection::Proxy proxy;
        const Velmora::Result chosen =
            ProxySelection(c.httpProxy, c.httpsProxy, c.noProxy).For(c.scheme, "127.0.0.1", 80, proxy);
        ASSERT_TRUE(chosen) << chosen.reason;
        EXPECT_EQ(c.host, proxy.host);
        EXPECT_EQ(c.port, proxy.port);
        EXPECT_EQ(c.username, proxy.username);
        EXPECT_EQ(c.password, proxy.password);
    }
}

TEST(ProxySelection, UnusableSettingFailsWithoutShowingItsCredentials)
{
    const struct
    {
        const char* setting;
        const char* reason;
    } cases[] = {
        {"socks5://127.0.0.1:1080", "unsupported proxy socks5://127.0.0.1:1080 (only http:// proxies)"},
        {"https://al:s3cr3t@proxy.lan", "unsupported proxy https://***@proxy.lan (only http:// proxies)"},
        {"al:s3cr3t@127.0.0.1:none", "unusable proxy http://***@127.0.0.1:none: "},
        {"http://", "unusable proxy http://: "},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        ProxySelection::Proxy proxy;
        const Velmora::Result chosen = ProxySelection(c.setting, "", "").For("http", "example.com", 80, proxy);
        EXPECT_FALSE(chosen) << c.setting;
        EXPECT_EQ(0u, chosen.reason.rfind(c.reason, 0)) << chosen.reason;
        EXPECT_EQ(std::string::npos, chosen.reason.find("s3cr3t"));
        EXPECT_FALSE(log.Contains("s3cr3t")) << log.Text();
        EXPECT_EQ("", proxy.host);
    }
}

// Which variables are read: the upper-case HTTP_PROXY never (a CGI request can set it).
TEST(ProxySelection, EnvironmentVariablesAsCurlReadsThem)
{
    const struct
    {
        const char* variable;
        const char* value;
        const char* scheme;
        bool proxied;
    } cases[] = {
        {"http_proxy", "http://proxy.lan:1", "http", true},   {"HTTP_PROXY", "http://proxy.lan:1", "http", false},
        {"https_proxy", "http://proxy.lan:1", "https", true}, {"HTTPS_PROXY", "http://proxy.lan:1", "https", true},
        {"https_proxy", "http://proxy.lan:1", "http", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.variable) + " for " + c.scheme);
        ScopedEnvironment cleared[] = {{"http_proxy", ""},  {"HTTP_PROXY", ""}, {"https_proxy", ""},
                                       {"HTTPS_PROXY", ""}, {"no_proxy", ""},   {"NO_PROXY", ""}};
        ScopedEnvironment setting(c.variable, c.value);
        ProxySelection::Proxy proxy;
        ASSERT_TRUE(ProxySelection::FromEnvironment().For(c.scheme, "example.com", 80, proxy));
        EXPECT_EQ(c.proxied ? "proxy.lan" : "", proxy.host);
        for (const char* noProxy : {"no_proxy", "NO_PROXY"})
        {
            ScopedEnvironment list(noProxy, "*.example.com");
            ASSERT_TRUE(ProxySelection::FromEnvironment().For(c.scheme, "example.com", 80, proxy));
            EXPECT_EQ("", proxy.host) << noProxy;
        }
    }
}

} // namespace
