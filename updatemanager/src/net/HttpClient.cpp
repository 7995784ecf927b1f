#include "net/HttpClient.h"
#include "net/MyRejectCertificateHandler.h"
#include "net/ProgressFloor.h"
#include "net/ProxySelection.h"
#include "net/SSLContextInitializer.h"

#include "CLog.h"
#include "HideUrlCredentials.h"
#include "Result.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>

#include <openssl/x509v3.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "1.0.0"
#endif

namespace Velmora::UpdateManager
{

// Why a transfer ended when Abort ended it.
constexpr const char* StoppedReason = "the transfer was stopped";

class SessionAccess
{
public:
    virtual ~SessionAccess() = default;
    // Body bytes: first what the session already buffered, otherwise one receive of at most
    // length bytes; 0 when the peer closed.
    virtual int ReadBody(char* buffer, std::streamsize length) = 0;
    // One byte through the session's buffer; EOF when the peer closed.
    virtual int NextByte() = 0;
};

// The abort request of one client and the socket of its current connection. Abort comes from
// other threads; the socket is a handle sharing POCO's socket object, so it stays valid while
// sessions are replaced, and a closed socket has no descriptor left to shut.
class SocketWatch
{
public:
    bool IsAborted() const { return m_aborted.load(); }

    void Watch(const Poco::Net::StreamSocket& socket)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_socket = socket;
        // An abort or a cut that came while connecting must still end this connection.
        if (m_aborted.load() || m_cut.load())
            ShutLocked();
    }

    // Ends the current connection for the progress floor; unlike Abort, only this transfer.
    void Cut()
    {
        m_cut.store(true);
        std::lock_guard<std::mutex> lock(m_mutex);
        ShutLocked();
    }
    bool IsCut() const { return m_cut.load(); }
    void Uncut() { m_cut.store(false); }

    void Forget()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_socket.reset();
    }

    void Abort()
    {
        m_aborted.store(true);
        std::lock_guard<std::mutex> lock(m_mutex);
        ShutLocked();
    }

    void Reset() { m_aborted.store(false); }

private:
    void ShutLocked()
    {
        if (!m_socket)
            return;
        Poco::Net::SocketImpl* impl = m_socket->impl();
        if (impl->sockfd() == POCO_INVALID_SOCKET)
            return;
        try
        {
            // The plain shutdown of the descriptor: the TLS override would run SSL_shutdown on
            // the connection the reading thread is using, which OpenSSL does not allow.
            impl->Poco::Net::SocketImpl::shutdown();
        }
        catch (const Poco::Exception&)
        {
            // Already shut or closed: nothing is blocked on it.
        }
    }

    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_cut{false};
    std::mutex m_mutex;
    std::optional<Poco::Net::StreamSocket> m_socket;
};

namespace
{

constexpr const char* LogCategory = "web";

// A refused answer's body is only read for the log; a server that sends an endless one must not
// keep the client reading forever.
constexpr std::size_t MaxLoggedBody = 1024 * 1024;

const std::string& UserAgent()
{
    static const std::string agent = std::string("VelmoraUpdater/") + VELMORA_VERSION + " (Linux)";
    return agent;
}

// POCO skips its host-name check for loopback peers under relaxed verification; this session
// checks the name for every peer, so a certificate made out to another name always fails.
class VerifiedHTTPSClientSession : public Poco::Net::HTTPSClientSession
{
public:
    VerifiedHTTPSClientSession(const std::string& host, Poco::UInt16 port)
        : Poco::Net::HTTPSClientSession(host, port), m_expectedHost(host)
    {
    }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        Poco::Net::HTTPSClientSession::connect(address);
        const Poco::Net::X509Certificate certificate = serverCertificate();
        X509* x509 = const_cast<X509*>(certificate.certificate());
        Poco::Net::IPAddress ip;
        const bool matches =
            Poco::Net::IPAddress::tryParse(m_expectedHost, ip)
                ? X509_check_ip_asc(x509, m_expectedHost.c_str(), 0) == 1
                : X509_check_host(x509, m_expectedHost.c_str(), m_expectedHost.size(), 0, nullptr) == 1;
        if (!matches)
        {
            abort();
            throw Poco::Net::CertificateValidationException("certificate does not match host name " + m_expectedHost);
        }
    }

private:
    std::string m_expectedHost;
};

// A session that hands its socket to the client's watch once connected and lets the client read
// body bytes without POCO's body streams: they receive at most 4 KiB per system call, and the
// chunked one takes a body that breaks off between chunks for a complete one.
template <class Session>
class WatchedSession : public Session, public SessionAccess
{
public:
    WatchedSession(std::shared_ptr<SocketWatch> watch, const std::string& host, Poco::UInt16 port)
        : Session(host, port), m_watch(std::move(watch))
    {
    }

    int ReadBody(char* buffer, std::streamsize length) override { return this->read(buffer, length); }
    int NextByte() override { return this->get(); }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        if (m_watch->IsAborted())
            throw Poco::Net::ConnectionAbortedException("request aborted");
        // Watched before connecting: the descriptor POCO opens for the connection then lets an
        // abort end a connect that waits for its time-out. A TLS socket names its descriptor
        // only once connected, so it is watched again.
        m_watch->Watch(this->socket());
        Session::connect(address);
        m_watch->Watch(this->socket());
    }

private:
    std::shared_ptr<SocketWatch> m_watch;
};

std::string ExtensionOf(const std::string& fileName)
{
    return boost::filesystem::path(fileName).extension().string();
}

// The scheme before the first ':', lower-cased; empty when the URL names none. A port or user
// information after the colon means no scheme ("host:8080/f", "user:password@host/f"), while
// "file:/etc/passwd" and "ftp:host/f" name theirs.
std::string SchemeOf(const std::string& url)
{
    const std::size_t end = url.find(':');
    if (end == std::string::npos || end == 0)
        return std::string();
    for (std::size_t i = 0; i < end; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.') || (i == 0 && !std::isalpha(c)))
            return std::string();
    }
    if (url.compare(end, 3, "://") != 0)
    {
        const std::size_t after = end + 1;
        const std::string rest = url.substr(after, url.find_first_of("/?#", after) - after);
        const bool port = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
        if (port || rest.find('@') != std::string::npos)
            return std::string();
    }
    return Poco::toLower(url.substr(0, end));
}

bool IsSupportedScheme(const std::string& scheme)
{
    return scheme == "http" || scheme == "https";
}

// "scheme://authority" of an absolute URL, as written.
std::string Origin(const std::string& url)
{
    const std::size_t authority = url.find("://") + 3;
    return url.substr(0, url.find_first_of("/?#", authority));
}

// The request target as the URL holds it, encoded once: characters that may not appear on the
// wire (space, controls, non-ASCII, a '%' that starts no escape) are escaped, escapes already
// present go out unchanged. POCO's URI class decodes the path and escapes every '%' again, so
// it cannot produce this.
std::string RequestTarget(const std::string& url)
{
    const std::size_t authority = url.find("://") + 3;
    const std::size_t start = url.find_first_of("/?#", authority);
    std::string raw = start == std::string::npos ? std::string() : url.substr(start);
    raw = raw.substr(0, raw.find('#'));
    if (raw.empty() || raw[0] == '?')
        raw.insert(0, "/");

    static const std::string unsafe = "\"<>\\^`{|}";
    std::string target;
    for (std::size_t i = 0; i < raw.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        const bool escape = c == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                            std::isxdigit(static_cast<unsigned char>(raw[i + 2]));
        if (escape || (c > 0x20 && c < 0x7F && c != '%' && unsafe.find(static_cast<char>(c)) == std::string::npos))
        {
            target += static_cast<char>(c);
            continue;
        }
        Poco::URI::encode(std::string(1, static_cast<char>(c)), "", target);
    }
    return target;
}

// Where a Location header points, seen from the URL that answered with it.
std::string ResolveLocation(const std::string& base, const std::string& location)
{
    if (!SchemeOf(location).empty())
        return location;
    if (boost::algorithm::starts_with(location, "//"))
        return SchemeOf(base) + ":" + location;
    if (boost::algorithm::starts_with(location, "/"))
        return Origin(base) + location;
    Poco::URI resolved(Origin(base) + RequestTarget(base));
    resolved.resolve(location);
    return resolved.toString();
}

bool IsRedirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The status code from the head POCO wrote back, read as text: POCO keeps it in an enum that
// cannot hold codes above 511, so reading that enum would be undefined for them.
int StatusCodeOf(const std::string& head)
{
    const std::size_t first = head.find(' ');
    if (first == std::string::npos)
        return -1;
    const std::size_t end = head.find_first_of(" \r\n", first + 1);
    int code = -1;
    if (!Poco::NumberParser::tryParse(head.substr(first + 1, end - first - 1), code))
        return -1;
    return code;
}

// A non-negative size in decimal; false for anything else, including sizes of 2^63 and more.
bool ParseSize(const std::string& text, std::int64_t& size)
{
    Poco::Int64 value = 0;
    if (!Poco::NumberParser::tryParse64(boost::algorithm::trim_copy(text), value) || value < 0)
        return false;
    size = value;
    return true;
}

// Why a connection failed, as the user reads it: a refused certificate says what is wrong with
// it (OpenSSL's own error names only the failed handshake).
std::string ReadableConnectionError(const Poco::Exception& e, const std::string& url)
{
    const std::string refusal = MyRejectCertificateHandler::TakeRefusal();
    if (!refusal.empty())
        return refusal;
    // A chain that verified but names another host (POCO's check or the session's own).
    if (dynamic_cast<const Poco::Net::CertificateValidationException*>(&e) != nullptr)
    {
        std::string host;
        try
        {
            host = Poco::URI(url).getHost();
        }
        catch (const Poco::Exception&)
        {
            return "the server's certificate is not made out to its host name";
        }
        return "the server's certificate is not made out to " + host;
    }
    return e.displayText();
}

bool Add(std::int64_t a, std::int64_t b, std::int64_t& sum)
{
    return !__builtin_add_overflow(a, b, &sum);
}

} // namespace

HttpClient::HttpClient()
    : m_session(std::make_unique<Poco::Net::HTTPClientSession>()),
      m_watch(std::make_shared<SocketWatch>()),
      m_floor(std::make_unique<ProgressFloor>([watch = m_watch] { watch->Cut(); }))
{
}

HttpClient::~HttpClient()
{
    m_floor.reset();
    m_watch->Forget();
}

void HttpClient::LimitNextTransfer(std::chrono::steady_clock::duration limit)
{
    m_nextLimit = limit;
}

void HttpClient::RestartProgressWindow()
{
    m_floor->RestartWindow();
}

bool HttpClient::FailIfCut()
{
    if (!m_watch->IsCut())
        return false;
    const std::string why = m_floor->Why();
    VELMORA_LOG(LogCategory, LogLevel::Error, "Transfer of " << HideUrlCredentials(m_finalUrl) << " cut: " << why);
    Fail(TransferStatus::Failed, why);
    return true;
}

bool HttpClient::IsFetchable(const std::string& url)
{
    const std::string scheme = SchemeOf(url);
    return scheme.empty() || IsSupportedScheme(scheme);
}

std::string HttpClient::Displayed(const std::string& url)
{
    return HideUrlCredentials(SchemeOf(url).empty() ? "http://" + url : url);
}

void HttpClient::SetResumeOffset(std::int64_t offset)
{
    m_resumeOffset.store(offset);
}

void HttpClient::Abort()
{
    m_watch->Abort();
}

void HttpClient::ResetAbort()
{
    m_watch->Reset();
}

bool HttpClient::IsAborted() const
{
    return m_watch->IsAborted();
}

std::int64_t HttpClient::GetTotalSize() const
{
    const std::int64_t length = m_contentLength.load();
    std::int64_t total = 0;
    if (length < 0 || !Add(m_resumeOffset.load(), length, total))
        return -1;
    return total;
}

void HttpClient::UseSessionFor(const std::string& scheme, const std::string& host, unsigned short port,
                               const std::string& proxyHost, unsigned short proxyPort, const std::string& proxyUser,
                               const std::string& proxyPassword)
{
    // A session keeps its connection and proxy, so any change of either needs a new one.
    const std::string key = scheme + "://" + host + ":" + std::to_string(port) + " via " + proxyHost + ":" +
                            std::to_string(proxyPort) + " as " + proxyUser + ":" + proxyPassword;
    if (m_session && m_access && key == m_sessionKey)
        return;
    m_responseStream = nullptr;
    m_watch->Forget();
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (scheme == "https")
    {
        SSLContextInitializer::EnsureClientContext();
        auto secure = std::make_unique<WatchedSession<VerifiedHTTPSClientSession>>(m_watch, host, port);
        m_access = secure.get();
        session = std::move(secure);
    }
    else
    {
        auto plain = std::make_unique<WatchedSession<Poco::Net::HTTPClientSession>>(m_watch, host, port);
        m_access = plain.get();
        session = std::move(plain);
    }
    session->setTimeout(Poco::Timespan(ConnectTimeoutSeconds, 0), Poco::Timespan(IdleReadTimeoutSeconds, 0),
                        Poco::Timespan(IdleReadTimeoutSeconds, 0));
    if (!proxyHost.empty())
    {
        Poco::Net::HTTPClientSession::ProxyConfig proxy;
        proxy.host = proxyHost;
        proxy.port = proxyPort;
        proxy.username = proxyUser;
        proxy.password = proxyPassword;
        // POCO would send empty Basic credentials to a proxy that asked for none.
        proxy.authMethod = proxyUser.empty() ? Poco::Net::HTTPClientSession::PROXY_AUTH_NONE
                                             : Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC;
        session->setProxyConfig(proxy);
    }
    m_session = std::move(session);
    m_sessionKey = key;
}

void HttpClient::CloseConnection()
{
    if (!m_session)
        return;
    m_watch->Forget();
    try
    {
        m_session->abort();
    }
    catch (...)
    {
        // The socket is gone either way.
    }
}

void HttpClient::ReleaseBody(AfterBody after)
{
    m_floor->End();
    m_responseStream = nullptr;
    if (after == AfterBody::CloseConnection)
        CloseConnection();
}

void HttpClient::UpdateProgress()
{
    const std::int64_t length = m_contentLength.load();
    std::int64_t total = 0;
    if (length >= 0 && Add(m_resumeOffset.load(), length, total) && total > 0)
        m_progress.store(static_cast<double>(m_position.load()) / static_cast<double>(total));
}

void HttpClient::Fail(TransferStatus status, std::string why)
{
    m_floor->End();
    m_failureReason = std::move(why);
    m_success = false;
    m_responseStream = nullptr;
    CloseConnection();
    m_status = status;
}

void HttpClient::Request(const std::string& url, const Headers& headers)
{
    m_status = TransferStatus::Pending;
    m_success = false;
    m_progress.store(0.0);
    m_bytesRead = 0;
    m_statusCode = 0;
    m_connectionError.clear();
    m_failureReason.clear();
    m_contentLength.store(0);
    m_responseStream = nullptr;
    m_positionStream = nullptr;
    m_chunked = false;
    m_bodyLength = -1;
    m_extension.clear();
    m_dispositionExtension.clear();
    m_contentType.clear();
    m_contentRange.clear();
    // The previous transfer is over: its watch must not cut this one.
    m_floor->End();
    m_watch->Uncut();
    ProgressFloor::Bounds bounds = ProgressFloor::Default();
    bounds.whole = m_nextLimit;
    m_nextLimit = std::chrono::steady_clock::duration::zero();
    m_floor->Begin(bounds);
    // A refusal left by another request on this thread says nothing about this one.
    MyRejectCertificateHandler::TakeRefusal();

    std::string current = SchemeOf(url).empty() ? "http://" + url : url;
    m_finalUrl = current;
    if (!IsFetchable(url))
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Unsupported URL scheme, not requested: " << HideUrlCredentials(url));
        Fail(TransferStatus::Failed, "only http and https URLs are fetched, not " + HideUrlCredentials(url));
        return;
    }

    for (int hop = 0;; ++hop)
    {
        if (m_watch->IsAborted())
        {
            VELMORA_LOG(LogCategory, LogLevel::Warning, "Request " << HideUrlCredentials(current) << " aborted");
            Fail(TransferStatus::Interrupted, StoppedReason);
            return;
        }
        std::string location;
        try
        {
            if (SendOnce(current, headers, location) == HopOutcome::Done)
                return;
        }
        catch (const Poco::Exception& e)
        {
            if (m_watch->IsAborted())
            {
                VELMORA_LOG(LogCategory, LogLevel::Warning, "Request " << HideUrlCredentials(current) << " aborted");
                Fail(TransferStatus::Interrupted, StoppedReason);
                return;
            }
            if (FailIfCut())
                return;
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Error connecting to " << HideUrlCredentials(hop == 0 ? url : current) << ": "
                                               << e.displayText());
            m_connectionError = ReadableConnectionError(e, current);
            Fail(TransferStatus::ConnectionFailed,
                 "cannot reach " + HideUrlCredentials(current) + ": " + m_connectionError);
            return;
        }
        catch (const std::exception& e)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Error connecting to " << HideUrlCredentials(hop == 0 ? url : current) << ": " << e.what());
            if (m_watch->IsAborted())
                Fail(TransferStatus::Interrupted, StoppedReason);
            else if (!FailIfCut())
                Fail(TransferStatus::ConnectionFailed, "cannot reach " + HideUrlCredentials(current) + ": " + e.what());
            return;
        }

        // A redirect: its own body is not wanted.
        const int code = m_statusCode;
        if (location.empty())
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Redirect " << code << " without a Location from " << HideUrlCredentials(current)
                                    << " refused");
            Fail(TransferStatus::Failed, HideUrlCredentials(current) + " redirects without saying where to");
            return;
        }
        if (hop == MaxRedirects)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Too many redirects (more than " << MaxRedirects << ") from " << HideUrlCredentials(url)
                                                         << " refused");
            Fail(TransferStatus::Failed,
                 "too many redirects (more than " + std::to_string(MaxRedirects) + ") from " + HideUrlCredentials(url));
            return;
        }
        std::string next;
        try
        {
            next = ResolveLocation(current, location);
        }
        catch (const Poco::Exception& e)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Redirect " << code << " to a bad Location " << location << " refused: " << e.displayText());
            Fail(TransferStatus::Failed, HideUrlCredentials(current) + " redirects to a bad location");
            return;
        }
        const std::string nextScheme = SchemeOf(next);
        if (!IsSupportedScheme(nextScheme))
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Redirect " << code << " to an unsupported scheme refused: " << HideUrlCredentials(next));
            Fail(TransferStatus::Failed,
                 "a redirect to " + HideUrlCredentials(next) + " is refused: only http and https URLs are fetched");
            return;
        }
        if (SchemeOf(current) == "https" && nextScheme != "https")
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Redirect " << code << " from https to " << HideUrlCredentials(next) << " refused");
            Fail(TransferStatus::Failed, "a redirect from https to " + HideUrlCredentials(next) + " is refused");
            return;
        }
        VELMORA_LOG(LogCategory, LogLevel::Info,
                    "Redirect " << code << " from " << HideUrlCredentials(current) << " to "
                                << HideUrlCredentials(next));
        current = next;
        m_finalUrl = current;
    }
}

HttpClient::HopOutcome HttpClient::SendOnce(const std::string& url, const Headers& headers, std::string& location)
{
    m_responseStream = nullptr;
    m_statusCode = 0;
    const std::string target = RequestTarget(url);
    // Parsed from the escaped form: POCO refuses a '%' that starts no escape.
    const Poco::URI uri(Origin(url) + target);
    const std::string scheme = SchemeOf(url);
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    m_extension = segments.empty() ? std::string() : ExtensionOf(segments.back());
    m_dispositionExtension.clear();

    ProxySelection::Proxy proxy;
    if (const Result usable = ProxySelection::FromEnvironment().For(scheme, uri.getHost(), uri.getPort(), proxy);
        !usable)
    {
        Fail(TransferStatus::ConnectionFailed, usable.reason);
        return HopOutcome::Done;
    }
    UseSessionFor(scheme, uri.getHost(), uri.getPort(), proxy.host, proxy.port, proxy.username, proxy.password);

    VELMORA_LOG(LogCategory, LogLevel::Debug, "Request URI: " << target);

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("User-Agent", UserAgent());
    const std::string& userInfo = uri.getUserInfo();
    if (!userInfo.empty())
    {
        const std::size_t colon = userInfo.find(':');
        const std::string user = userInfo.substr(0, colon);
        const std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
        // The user may be a token: it is named no more than the password.
        VELMORA_LOG(LogCategory, LogLevel::Debug, "Authenticate with the URL's user information");
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
    }
    for (const auto& header : headers)
        request.set(header.first, header.second);
    const std::int64_t offset = m_resumeOffset.load();
    if (offset > 0)
        request.set("Range", "bytes=" + std::to_string(offset) + "-");

    m_session->sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream* received = nullptr;
    try
    {
        received = &m_session->receiveResponse(response);
    }
    catch (const Poco::SyntaxException& e)
    {
        if (FailIfCut())
            return HopOutcome::Done;
        // A head POCO cannot take (e.g. a Content-Length of 2^63 or more): the server's fault,
        // not the connection's.
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Bad response head from " << HideUrlCredentials(url) << ": " << e.displayText());
        Fail(TransferStatus::Failed, "bad response head from " + HideUrlCredentials(url) + ": " + e.displayText());
        return HopOutcome::Done;
    }
    std::istream& body = *received;
    if (body.fail())
    {
        if (FailIfCut())
            return HopOutcome::Done;
        Fail(TransferStatus::ConnectionFailed, "the connection to " + HideUrlCredentials(url) + " failed");
        VELMORA_LOG(LogCategory, LogLevel::Error, "Connection failed.");
        return HopOutcome::Done;
    }
    m_responseStream = &body;

    std::ostringstream headText;
    response.write(headText);
    const std::string head = headText.str();
    VELMORA_LOG(LogCategory, LogLevel::Debug, "Response Header: " << head);

    const int code = StatusCodeOf(head);
    if (code < 100 || code > 599)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Bad response status from " << HideUrlCredentials(url) << ": " << head.substr(0, head.find('\r')));
        Fail(TransferStatus::Failed, "bad response status from " + HideUrlCredentials(url));
        return HopOutcome::Done;
    }
    m_statusCode = code;
    if (IsRedirect(code))
    {
        location = boost::algorithm::trim_copy(response.get("Location", ""));
        m_responseStream = nullptr;
        CloseConnection();
        return HopOutcome::Redirect;
    }
    EvaluateHead(target, head, response);
    return HopOutcome::Done;
}

bool HttpClient::TakeLengths(const std::string& target, const Poco::Net::HTTPResponse& response)
{
    m_bodyLength = -1;
    m_contentLength.store(-1);
    const std::string lengthText = response.get("Content-Length", "");
    if (lengthText.empty())
        VELMORA_LOG(LogCategory, LogLevel::Warning, "ContentLength not found in response of request " << target);
    // A chunked body ends with its last chunk whatever length came along.
    if (response.getChunkedTransferEncoding() || lengthText.empty())
        return true;
    std::int64_t length = 0;
    std::int64_t total = 0;
    if (!ParseSize(lengthText, length) || !Add(m_resumeOffset.load(), length, total))
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Bad response header: Content-Length: " << lengthText << " (resume offset " << m_resumeOffset.load()
                                                            << ")");
        return false;
    }
    m_bodyLength = length;
    m_contentLength.store(length);
    return true;
}

void HttpClient::TakeDisposition(const std::string& disposition)
{
    std::string kind;
    Poco::Net::NameValueCollection parameters;
    Poco::Net::MessageHeader::splitParameters(disposition, kind, parameters);
    std::string name;
    // RFC 6266: filename* (RFC 8187 charset'language'percent-encoded) wins over filename.
    const std::string extended = parameters.get("filename*", "");
    const std::size_t quote = extended.find('\'', extended.find('\'') + 1);
    if (!extended.empty() && extended.find('\'') != std::string::npos && quote != std::string::npos)
    {
        try
        {
            Poco::URI::decode(extended.substr(quote + 1), name);
        }
        catch (const Poco::Exception&)
        {
            name.clear();
        }
    }
    if (name.empty())
        name = parameters.get("filename", "");
    // Only the last component names the file; a path in the name must not reach the extension.
    name = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    const std::string extension = ExtensionOf(name);
    if (!extension.empty())
        m_extension = m_dispositionExtension = extension;
}

void HttpClient::EvaluateHead(const std::string& target, const std::string& head,
                              const Poco::Net::HTTPResponse& response)
{
    if (!TakeLengths(target, response))
    {
        Fail(TransferStatus::Failed, "bad Content-Length from " + HideUrlCredentials(m_finalUrl));
        return;
    }
    m_chunked = response.getChunkedTransferEncoding();
    m_contentType = response.get("Content-Type", "");
    m_contentRange = response.get("Content-Range", "");
    m_chunkLeft = 0;
    m_chunkClosing = false;

    const int code = m_statusCode;
    const std::int64_t offset = m_resumeOffset.load();
    m_success = code == 200 || code == 201 || code == 202 || code == 206;
    if (code == 416)
    {
        // The range starts at or beyond the end: when the full size equals the offset the
        // file is already complete and there is nothing left to read.
        // Without Content-Range this throws: a broken answer, as a failed connection.
        const std::string range = response.get("Content-Range");
        const std::size_t slash = range.rfind('/');
        std::int64_t fullSize = 0;
        if (slash == std::string::npos)
        {
            // No size to compare: an ordinary refusal, logged below.
        }
        else if (ParseSize(range.substr(slash + 1), fullSize))
        {
            m_contentLength.store(fullSize - offset);
            if (fullSize == offset)
            {
                m_success = true;
                // Nothing of this answer is the file; its own body must not stay in the
                // connection for the next request to trip over.
                CloseConnection();
            }
        }
        else
        {
            VELMORA_LOG(LogCategory, LogLevel::Error, "Bad response header: Content-Range: " << range);
            Fail(TransferStatus::Failed, "bad Content-Range from " + HideUrlCredentials(m_finalUrl));
            return;
        }
    }

    if (m_success)
    {
        if (response.has("Content-Disposition"))
            TakeDisposition(response.get("Content-Disposition"));
    }
    else
    {
        std::ostringstream log;
        log << head;
        while (IsBodyPending() && static_cast<std::size_t>(log.tellp()) < MaxLoggedBody)
            ReadChunk(log);
        ReleaseBody(m_responseStream != nullptr ? AfterBody::CloseConnection : AfterBody::KeepConnection);
        m_status = TransferStatus::Failed;
        m_failureReason =
            HideUrlCredentials(m_finalUrl) + " answered " + std::to_string(code) + " " + response.getReason();
        VELMORA_LOG(LogCategory, LogLevel::Error, "Request " << target << " failed,\n  response:\n" << log.str());
    }

    UpdateProgress();
}

bool HttpClient::IsBodyPending()
{
    if (!m_responseStream)
        return false;
    const std::int64_t length = m_contentLength.load();
    const bool lengthKnown = length >= 0;
    // The body on the wire may end before the length reported (a 416 names the resource's).
    if ((lengthKnown && m_bytesRead >= length) || (m_bodyLength >= 0 && m_bytesRead >= m_bodyLength))
    {
        m_status = TransferStatus::Complete;
        ReleaseBody(AfterBody::KeepConnection);
        return false;
    }
    if (m_watch->IsAborted())
    {
        ReleaseBody(AfterBody::CloseConnection);
        m_status = TransferStatus::Interrupted;
        m_failureReason = StoppedReason;
        VELMORA_LOG(LogCategory, LogLevel::Warning, "Transfer of " << HideUrlCredentials(m_finalUrl) << " aborted");
        return false;
    }
    // A cut connection reads as a clean end of stream: the cut must be told first.
    if (m_watch->IsCut())
    {
        // The head was taken already; only the body failed.
        const bool accepted = m_success;
        FailIfCut();
        m_success = accepted;
        return false;
    }
    // A clean close before Content-Length looks like a normal end of stream; it is a break.
    if (m_responseStream->eof() && !lengthKnown && !m_responseStream->bad())
    {
        m_status = TransferStatus::Complete;
        ReleaseBody(AfterBody::KeepConnection);
        return false;
    }
    if (m_responseStream->eof() || !m_responseStream->good())
    {
        ReleaseBody(AfterBody::CloseConnection);
        std::int64_t expected = 0;
        const bool allExpected =
            !lengthKnown || !Add(m_resumeOffset.load(), length, expected) || m_position.load() >= expected;
        m_status = allExpected ? TransferStatus::Failed : TransferStatus::Interrupted;
        m_failureReason = "the connection broke before all of " + HideUrlCredentials(m_finalUrl) + " arrived";
        return false;
    }
    return true;
}

std::size_t HttpClient::ReceiveBody(char* buffer, std::size_t capacity)
{
    if (!m_responseStream || capacity == 0 || !m_responseStream->good())
        return 0;
    std::size_t wanted = std::min<std::size_t>(capacity, static_cast<std::size_t>(std::numeric_limits<int>::max()));
    if (m_bodyLength >= 0)
    {
        const std::int64_t left = m_bodyLength - m_bytesRead;
        if (left <= 0)
            return 0;
        if (static_cast<std::uint64_t>(left) < wanted)
            wanted = static_cast<std::size_t>(left);
    }
    std::istream& stream = *m_responseStream;
    if (!m_access)
        return 0;
    try
    {
        if (m_chunked)
            return ReceiveChunked(buffer, wanted);
        const int count = m_access->ReadBody(buffer, static_cast<std::streamsize>(wanted));
        if (count <= 0)
        {
            stream.setstate(std::ios::eofbit);
            return 0;
        }
        return static_cast<std::size_t>(count);
    }
    catch (...)
    {
        // A timeout, a reset or a broken TLS record: the body is broken.
        stream.setstate(std::ios::badbit);
        return 0;
    }
}

bool HttpClient::ReceiveLine(std::string& line)
{
    // Chunk sizes and trailers are short; a longer line is no chunked body.
    constexpr std::size_t MaxLine = 4096;
    line.clear();
    for (;;)
    {
        const int c = m_access->NextByte();
        if (c == std::char_traits<char>::eof())
            return false;
        if (c == '\n')
            break;
        if (line.size() == MaxLine)
            return false;
        line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

std::size_t HttpClient::ReceiveChunked(char* buffer, std::size_t wanted)
{
    std::istream& stream = *m_responseStream;
    std::string line;
    if (m_chunkLeft == 0)
    {
        // The line break closing the previous chunk's data, then the next size line.
        if ((m_chunkClosing && (!ReceiveLine(line) || !line.empty())) || !ReceiveLine(line))
        {
            stream.setstate(std::ios::badbit);
            return 0;
        }
        m_chunkClosing = false;
        const std::string digits = boost::algorithm::trim_copy(line.substr(0, line.find(';')));
        Poco::UInt64 size = 0;
        // At most 15 hex digits keep the size below 2^63.
        if (digits.empty() || digits.size() > 15 || !Poco::NumberParser::tryParseHex64(digits, size))
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Bad chunk size line in the body of " << HideUrlCredentials(m_finalUrl));
            stream.setstate(std::ios::badbit);
            return 0;
        }
        if (size == 0)
        {
            // The last chunk; the trailer ends with an empty line.
            do
            {
                if (!ReceiveLine(line))
                {
                    stream.setstate(std::ios::badbit);
                    return 0;
                }
            } while (!line.empty());
            stream.setstate(std::ios::eofbit);
            return 0;
        }
        m_chunkLeft = static_cast<std::int64_t>(size);
    }
    if (static_cast<std::uint64_t>(m_chunkLeft) < wanted)
        wanted = static_cast<std::size_t>(m_chunkLeft);
    const int count = m_access->ReadBody(buffer, static_cast<std::streamsize>(wanted));
    if (count <= 0)
    {
        // The connection ended inside a chunk: the body broke off.
        stream.setstate(std::ios::badbit);
        return 0;
    }
    m_chunkLeft -= count;
    m_chunkClosing = m_chunkLeft == 0;
    return static_cast<std::size_t>(count);
}

void HttpClient::CountBody(std::size_t count)
{
    std::int64_t read = 0;
    if (!Add(m_bytesRead, static_cast<std::int64_t>(count), read))
    {
        m_responseStream->setstate(std::ios::badbit);
        return;
    }
    m_bytesRead = read;
    m_floor->Count(static_cast<std::int64_t>(count));
}

std::size_t HttpClient::ReadChunk(std::ostream& out)
{
    if (!m_responseStream)
        return 0;
    std::size_t count = 0;
    while (count < ChunkSize)
    {
        const std::size_t received = ReceiveBody(m_buffer + count, ChunkSize - count);
        if (received == 0)
            break;
        count += received;
        // Counted at once: the next receive is bounded by what is left of the Content-Length.
        CountBody(received);
    }
    if (count > 0)
    {
        out.write(m_buffer, static_cast<std::streamsize>(count));
        // Asking the stream costs a seek per chunk; after the first chunk the position only
        // moves by what was written.
        std::int64_t position = 0;
        if (out.fail())
            m_position.store(-1);
        else if (m_positionStream != &out || m_position.load() < 0)
            m_position.store(static_cast<std::int64_t>(out.tellp()));
        else if (Add(m_position.load(), static_cast<std::int64_t>(count), position))
            m_position.store(position);
        else
            m_position.store(-1);
        m_positionStream = &out;
        UpdateProgress();
    }
    if (m_responseStream && m_responseStream->bad())
        CloseConnection();
    return count;
}

std::size_t HttpClient::ReadSome(char* buffer, std::size_t capacity)
{
    if (!m_responseStream || !buffer)
        return 0;
    const std::size_t count = ReceiveBody(buffer, capacity);
    if (count > 0)
    {
        CountBody(count);
        std::int64_t position = 0;
        m_position.store(Add(m_resumeOffset.load(), m_bytesRead, position) ? position : -1);
        // The next ReadChunk takes its position from its stream again.
        m_positionStream = nullptr;
        UpdateProgress();
    }
    if (m_responseStream && m_responseStream->bad())
        CloseConnection();
    return count;
}

} // namespace Velmora::UpdateManager
