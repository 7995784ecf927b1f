/*
 * Decides from proxy settings in the style of the environment variables whether a request goes
 * through a proxy, and through which. For picks the setting by the request's scheme, asks Bypasses
 * whether the no_proxy list exempts the host and port, and otherwise takes host, port and
 * credentials out of the setting. Bypasses normalises the host once, then tries each entry as an
 * address block, a single address or a domain name. A setting that cannot be used is a failure,
 * not a silent direct connection.
 */
#include "net/ProxySelection.h"

#include "CLog.h"
#include "HideUrlCredentials.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "web";

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// A variable that is set but empty counts as unset, so the other name is then tried.
std::string FirstSet(const char* name, const char* otherName)
{
    const std::string value = Environment(name);
    return value.empty() ? Environment(otherName) : value;
}

// The scheme of a proxy setting, lower-cased: what comes before "://", empty without one.
std::string SchemeOf(const std::string& setting)
{
    const std::size_t end = setting.find("://");
    if (end == std::string::npos || end == 0)
        return std::string();
    for (std::size_t i = 0; i < end; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(setting[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.'))
            return std::string();
    }
    return Poco::toLower(setting.substr(0, end));
}

// An address written in its usual form: four decimal parts, or IPv6 ("::" too, which POCO's
// parser refuses).
std::optional<Poco::Net::IPAddress> AddressOf(const std::string& text)
{
    // inet_pton does no name lookup and refuses short forms such as "10.1", so those are treated
    // as names.
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return Poco::Net::IPAddress(&v4, sizeof v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return Poco::Net::IPAddress(&v6, sizeof v6);
    return std::nullopt;
}

// One entry of a no_proxy list: the host part and the port it is limited to (0: any). False
// for an entry that cannot match anything (a port that is not one).
bool SplitEntry(const std::string& entry, std::string& host, unsigned short& port)
{
    // The caller must pass a non-empty entry, as its first and last characters are read unchecked.
    // On false, host and port may be half filled and are not to be used.
    port = 0;
    std::string portText;
    if (entry.front() == '[')
    {
        const std::size_t close = entry.find(']');
        if (close == std::string::npos)
            return false;
        host = entry.substr(1, close - 1);
        const std::string rest = entry.substr(close + 1);
        // "[fd00::]/8" as well as "[fd00::/8]".
        if (!rest.empty() && rest.front() == '/')
        {
            // "[fd00::]/8:443" gives the rest "/8:443", from which the host becomes "fd00::/8" and
            // the port text "443".
            const std::size_t colon = rest.find(':');
            host += rest.substr(0, colon);
            if (colon != std::string::npos)
                portText = rest.substr(colon + 1);
        }
        else if (!rest.empty())
        {
            if (rest.front() != ':')
                return false;
            portText = rest.substr(1);
        }
    }
    else if (entry.find(':') != entry.rfind(':'))
    {
        // Two colons or more: an IPv6 address without brackets, which takes no port.
        host = entry;
    }
    else
    {
        const std::size_t colon = entry.find(':');
        host = entry.substr(0, colon);
        if (colon != std::string::npos)
            portText = entry.substr(colon + 1);
    }
    if (!portText.empty() || entry.back() == ':')
    {
        unsigned value = 0;
        // Only plain digits from 1 to 65535 pass, so "80a" and "65536" make the entry match
        // nothing. A written 0 is refused as well, because 0 in port means no limit.
        if (portText.find_first_not_of("0123456789") != std::string::npos ||
            !Poco::NumberParser::tryParseUnsigned(portText, value) || value == 0 || value > 65535)
            return false;
        port = static_cast<unsigned short>(value);
    }
    return true;
}

// Whether address lies in the block "prefix/bits".
bool InBlock(const Poco::Net::IPAddress& address, const std::string& block)
{
    // Bypasses calls this only for entries that hold a slash, so the search finds one.
    const std::size_t slash = block.find('/');
    const std::optional<Poco::Net::IPAddress> prefix = AddressOf(block.substr(0, slash));
    const std::string bitsText = block.substr(slash + 1);
    unsigned bits = 0;
    // Both addresses must be of one family, and the length may not exceed the address: 32 bits for
    // IPv4, 128 for IPv6. This also keeps the loop below within the bytes of both.
    if (!prefix || prefix->family() != address.family() || bitsText.empty() ||
        bitsText.find_first_not_of("0123456789") != std::string::npos ||
        !Poco::NumberParser::tryParseUnsigned(bitsText, bits) || bits > prefix->length() * 8)
        return false;
    // Bit by bit from the front, in network order.
    const auto* a = static_cast<const unsigned char*>(address.addr());
    const auto* b = static_cast<const unsigned char*>(prefix->addr());
    for (unsigned bit = 0; bit < bits; ++bit)
    {
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((a[bit / 8] & mask) != (b[bit / 8] & mask))
            return false;
    }
    return true;
}

} // namespace

ProxySelection::ProxySelection(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : m_httpProxy(std::move(httpProxy)), m_httpsProxy(std::move(httpsProxy)), m_noProxy(std::move(noProxy))
{
}

ProxySelection ProxySelection::FromEnvironment()
{
    // Unlike the other two, http_proxy is read in lower case only; a setting in HTTP_PROXY has no
    // effect.
    return ProxySelection(Environment("http_proxy"), FirstSet("https_proxy", "HTTPS_PROXY"),
                          FirstSet("no_proxy", "NO_PROXY"));
}

bool ProxySelection::Bypasses(const std::string& noProxy, const std::string& requestHost, unsigned short requestPort)
{
    std::string host = Poco::toLower(requestHost);
    // A URL's IPv6 host may come in brackets, which AddressOf would not accept.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // "example.com." with the root's dot is the same host as "example.com"; names in the list lose
    // their trailing dots below as well.
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    const std::optional<Poco::Net::IPAddress> hostAddress = AddressOf(host);
    std::vector<std::string> entries;
    // A comma followed by a space yields an empty entry between them, which the loop skips.
    boost::algorithm::split(entries, noProxy, boost::algorithm::is_any_of(", \t\r\n"));
    for (const std::string& raw : entries)
    {
        if (raw == "*")
            return true;
        std::string name;
        unsigned short port = 0;
        // An unusable entry, or one for another port, is passed over and the rest of the list
        // still counts: "example.com:8080" does not exempt a request to port 443.
        if (raw.empty() || !SplitEntry(Poco::toLower(raw), name, port) || (port != 0 && port != requestPort))
            continue;
        if (name.find('/') != std::string::npos)
        {
            if (hostAddress && InBlock(*hostAddress, name))
                return true;
            continue;
        }
        if (const std::optional<Poco::Net::IPAddress> address = AddressOf(name))
        {
            // Comparing parsed addresses rather than text lets different spellings of one IPv6
            // address match.
            if (hostAddress && *hostAddress == *address)
                return true;
            continue;
        }
        // "*.example.com" and ".example.com" both name example.com and every host below it.
        if (boost::algorithm::starts_with(name, "*."))
            name.erase(0, 1);
        while (!name.empty() && name.front() == '.')
            name.erase(0, 1);
        while (!name.empty() && name.back() == '.')
            name.pop_back();
        // An address must not reach the suffix test below, where the entry "2.3" would match the
        // host 10.1.2.3. A "*" can get here only with something around it, such as a port, and
        // then matches nothing.
        if (name.empty() || name == "*" || hostAddress)
            continue;
        if (host == name || boost::algorithm::ends_with(host, "." + name))
            return true;
    }
    return false;
}

Result ProxySelection::For(const std::string& scheme, const std::string& host, unsigned short port, Proxy& proxy) const
{
    // Reset first, so a direct connection is reported as success with a default Proxy and nothing
    // remains from an earlier call.
    proxy = Proxy();
    // The comparison is exact: anything but lower-case "https" uses the http setting.
    const std::string& setting = scheme == "https" ? m_httpsProxy : m_httpProxy;
    if (setting.empty() || Bypasses(m_noProxy, host, port))
        return Result::Success();

    const std::string proxyScheme = SchemeOf(setting);
    // With its scheme, whose "://" lets its credentials be told apart wherever it is quoted.
    const std::string proxyUrl = proxyScheme.empty() ? "http://" + setting : setting;
    if (!proxyScheme.empty() && proxyScheme != "http")
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Unsupported proxy " << HideUrlCredentials(proxyUrl) << " (only http:// proxies)");
        return Result::Failure("unsupported proxy " + HideUrlCredentials(proxyUrl) + " (only http:// proxies)");
    }
    try
    {
        const Poco::URI uri(proxyUrl);
        // Thrown inside the try, so a setting without a host takes the same path as one POCO
        // cannot parse.
        if (uri.getHost().empty())
            throw Poco::SyntaxException("no host");
        proxy.host = uri.getHost();
        // getSpecifiedPort is 0 when the setting names no port, whereas getPort would give the
        // scheme's own port, 80, and DefaultPort would not be used.
        proxy.port = uri.getSpecifiedPort() != 0 ? uri.getSpecifiedPort() : DefaultPort;
        const std::string& userInfo = uri.getUserInfo();
        if (!userInfo.empty())
        {
            // Only the first colon separates, and before decoding: "user:a:b" gives the password
            // "a:b", and a "%3A" in the user name does not split it. Without a colon the password
            // stays as it was reset.
            const std::size_t colon = userInfo.find(':');
            Poco::URI::decode(userInfo.substr(0, colon), proxy.username);
            if (colon != std::string::npos)
                Poco::URI::decode(userInfo.substr(colon + 1), proxy.password);
        }
    }
    catch (const Poco::Exception& e)
    {
        // Decoding can throw after host and port were set, so the caller is not left with a
        // half-filled proxy.
        proxy = Proxy();
        // POCO's message may quote the whole setting.
        const std::string why = HideUrlCredentials(proxyUrl + ": " + e.displayText());
        VELMORA_LOG(LogCategory, LogLevel::Error, "Unusable proxy " << why);
        return Result::Failure("unusable proxy " + why);
    }
    return Result::Success();
}

} // namespace Velmora::UpdateManager
