/*
 * Sends one GET at a time over a Poco session that is kept between requests, and hands the body to
 * the caller in chunks. Request resets the per-request state, reads the response head and decides
 * whether it counts as a success; the caller then alternates IsBodyPending and ReadChunk until the
 * former returns false and the final status is set. SetResumeOffset has to come before Request,
 * which turns the offset into a Range header. The body stream belongs to the session, so its
 * pointer is dropped before the session is replaced.
 */
#include "HttpClient.h"

#include "CLog.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/NumberParser.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>

#include <openssl/x509v3.h>

#include <cctype>
#include <limits>
#include <ostream>
#include <sstream>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "web";

// A refused answer's body is only read for the log; a server that sends an endless one must not
// keep the client reading forever.
constexpr std::size_t MaxLoggedBody = 1024 * 1024;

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
    // The session connects through this override when it reopens a dropped connection too, so a
    // reconnect is checked like the first connect.
    void connect(const Poco::Net::SocketAddress& address) override
    {
        // The base class has to connect first, because the server's certificate is known only
        // after the TLS handshake.
        Poco::Net::HTTPSClientSession::connect(address);
        const Poco::Net::X509Certificate certificate = serverCertificate();
        // The OpenSSL checks take a non-const pointer. It is borrowed from the certificate object
        // above and must not be freed here.
        X509* x509 = const_cast<X509*>(certificate.certificate());
        Poco::Net::IPAddress ip;
        // A literal IP address is matched against the certificate's address entries, a name
        // against its host names. Both checks return 1 for a match and a negative number for an
        // internal error, so comparing with 1 makes an error count as a mismatch.
        const bool matches = Poco::Net::IPAddress::tryParse(m_expectedHost, ip)
                                 ? X509_check_ip_asc(x509, m_expectedHost.c_str(), 0) == 1
                                 : X509_check_host(x509, m_expectedHost.c_str(), m_expectedHost.size(), 0,
                                                   nullptr) == 1;
        if (!matches)
        {
            // The connection is shut before throwing so that no later request can reuse it. The
            // exception is a Poco one, which Request turns into ConnectionFailed.
            abort();
            throw Poco::Net::CertificateValidationException(
                "certificate does not match host name " + m_expectedHost);
        }
    }

private:
    std::string m_expectedHost;
};

// Unsigned decimal after optional white space; stops at the first non-digit. False when there is
// no digit or the number does not fit.
bool ParseUnsigned(const std::string& text, std::uint64_t& value)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // Text such as "*", which a server may send for an unknown size, ends here.
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return false;
    value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 collected
        // so far, a next digit 5 gives exactly the largest 64-bit number and passes, while a 6 is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

std::string ExtensionOf(const std::string& fileName)
{
    return boost::filesystem::path(fileName).extension().string();
}

} // namespace

// This first session has no host, so UseSessionFor replaces it at the first request.
HttpClient::HttpClient() : m_session(std::make_unique<Poco::Net::HTTPClientSession>())
{
}

// Defined here because the header only forward-declares the session type, and unique_ptr needs the
// complete type to delete it.
HttpClient::~HttpClient() = default;

void HttpClient::SetResumeOffset(std::int64_t offset)
{
    m_resumeOffset.store(offset);
}

void HttpClient::UseSessionFor(bool secure, const std::string& host, unsigned short port)
{
    // Scheme, host and port must all agree for the open connection to serve another request.
    if (m_session && m_sessionSecure == secure && m_session->getHost() == host && m_session->getPort() == port
        && !m_session->getHost().empty())
        return;
    // The stream is owned by the session about to be destroyed, so the pointer must not outlive
    // it.
    m_responseStream = nullptr;
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (secure)
        session = std::make_unique<VerifiedHTTPSClientSession>(host, port);
    else
        session = std::make_unique<Poco::Net::HTTPClientSession>(host, port);
    // Assigned only after construction has succeeded; if a constructor throws, the old session and
    // its secure flag still belong together.
    m_session = std::move(session);
    m_sessionSecure = secure;
}

void HttpClient::CloseConnection()
{
    if (!m_session)
        return;
    // Request calls this from its own catch blocks, so no exception may leave it.
    try
    {
        m_session->abort();
    }
    catch (...)
    {
        // The socket is gone either way.
    }
}

void HttpClient::ReleaseBody(bool closeConnection)
{
    // Closing is for a body that was not read to its end, whose rest must not be left on a
    // connection kept for the next request. A fully read body can leave the connection open.
    m_responseStream = nullptr;
    if (closeConnection)
        CloseConnection();
}

void HttpClient::UpdateProgress()
{
    // A length of -1 means unknown and leaves the progress as it is. With offset 1000, length 3000
    // and output position 2000 the progress is 0.5, so the position has to include the bytes from
    // before the resume. The test for a positive total also prevents a division by zero.
    const std::int64_t length = m_contentLength.load();
    const std::int64_t total = m_resumeOffset.load() + length;
    if (length >= 0 && total > 0)
        m_progress.store(static_cast<double>(m_position.load()) / static_cast<double>(total));
}

void HttpClient::Request(const std::string& url, const Headers& headers)
{
    m_status = TransferStatus::Pending;
    m_progress.store(0.0);
    m_bytesRead = 0;
    m_statusCode = 0;
    m_responseStream = nullptr;
    // Clearing this makes the first chunk of the new request ask the output stream for its
    // position, even when the same stream is passed again.
    m_positionStream = nullptr;

    std::string target;
    try
    {
        std::string fullUrl = url;
        // The scheme is compared without regard to case. An address without one, such as
        // "host/file", is treated as plain HTTP.
        const bool secure = boost::algorithm::istarts_with(url, "https://");
        if (!secure && !boost::algorithm::istarts_with(url, "http://"))
            fullUrl = "http://" + url;

        const Poco::URI uri(fullUrl);
        std::vector<std::string> segments;
        uri.getPathSegments(segments);
        // A provisional value from the path, without the query: "/a/setup.dmg?x=1" gives ".dmg". A
        // file name in the response may replace it.
        m_extension = segments.empty() ? std::string() : ExtensionOf(segments.back());

        UseSessionFor(secure, uri.getHost(), uri.getPort());

        // The path is encoded once by the URI class and the whole target once more, so escapes
        // reach the server doubled and ';' ',' encoded: what the resources server expects.
        std::string pathAndQuery = uri.getPathAndQuery();
        if (pathAndQuery.empty())
            pathAndQuery = "/";
        // The percent sign is itself encoded in this second pass, so a space in the path is sent
        // as "%2520".
        Poco::URI::encode(pathAndQuery, ";,", target);
        VELMORA_LOG(LogCategory, LogLevel::Debug, "Request URI: " << target);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
        const std::string& userInfo = uri.getUserInfo();
        if (!userInfo.empty())
        {
            // The split is at the first colon: "user:a:b" gives the password "a:b". Without a
            // colon the whole text is the user name and the password is empty.
            const std::size_t colon = userInfo.find(':');
            const std::string user = userInfo.substr(0, colon);
            const std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
            VELMORA_LOG(LogCategory, LogLevel::Debug, "Authenticate with " << user);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }
        for (const auto& header : headers)
            request.set(header.first, header.second);
        // Read once, so the check of a 416 answer below uses the same offset the server was asked
        // for. An offset of 500 sends "bytes=500-", and being set after the caller's headers it
        // replaces a Range given there.
        const std::int64_t offset = m_resumeOffset.load();
        if (offset > 0)
            request.set("Range", "bytes=" + std::to_string(offset) + "-");

        m_session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = m_session->receiveResponse(response);
        if (body.fail())
        {
            m_success = false;
            CloseConnection();
            m_status = TransferStatus::ConnectionFailed;
            VELMORA_LOG(LogCategory, LogLevel::Error, "Connection failed.");
            return;
        }
        // Set only for a usable stream; from here on a null pointer means there is no body to
        // read.
        m_responseStream = &body;

        std::ostringstream head;
        response.write(head);
        VELMORA_LOG(LogCategory, LogLevel::Debug, "Response Header: " << head.str());

        const std::string lengthText = response.get("Content-Length", "");
        // Here -1 stands for a missing length, as distinct from 0 for an empty body. A malformed
        // number throws and ends in the handlers below.
        m_contentLength.store(lengthText.empty() ? -1 : Poco::NumberParser::parse64(lengthText));
        if (lengthText.empty())
            VELMORA_LOG(LogCategory, LogLevel::Warning, "ContentLength not found in response of request " << target);

        const int code = static_cast<int>(response.getStatus());
        m_statusCode = code;
        m_success = code == 200 || code == 201 || code == 202 || code == 206 || code == 302;
        if (!m_success && code == 416)
        {
            // The range starts at or beyond the end: when the full size equals the offset the
            // file is already complete and there is nothing left to read.
            const std::string range = response.get("Content-Range");
            const std::size_t slash = range.rfind('/');
            if (slash != std::string::npos)
            {
                std::uint64_t fullSize = 0;
                if (ParseUnsigned(range.substr(slash + 1), fullSize))
                {
                    // A length of 0 makes the next IsBodyPending report Complete at once. An
                    // offset beyond the full size gives a negative length, and the request stays a
                    // failure.
                    m_contentLength.store(static_cast<std::int64_t>(fullSize) - offset);
                    if (m_contentLength.load() == 0)
                        m_success = true;
                }
                else
                {
                    VELMORA_LOG(LogCategory, LogLevel::Error, "Bad response header: Content-Range: " << range);
                    m_status = TransferStatus::Failed;
                }
            }
        }

        if (m_success)
        {
            if (response.has("Content-Disposition"))
            {
                std::vector<std::string> pieces;
                // Both characters separate, so "attachment; filename=a.dmg" splits into
                // "attachment", an empty piece and "filename=a.dmg"; the empty piece simply fails
                // the comparison below.
                boost::algorithm::split(pieces, response.get("Content-Disposition"), boost::algorithm::is_any_of("; "));
                for (const auto& piece : pieces)
                {
                    if (piece.compare(0, 9, "filename=") != 0)
                        continue;
                    const std::string name = boost::algorithm::trim_copy_if(piece.substr(9), boost::algorithm::is_any_of("\""));
                    const std::size_t dot = name.rfind('.');
                    // A name without a dot leaves the extension taken from the URL in place.
                    if (dot != std::string::npos)
                        m_extension = name.substr(dot);
                    break;
                }
            }
        }
        else
        {
            std::ostringstream log;
            log << head.str();
            // The refused body goes through the same pair of calls a caller would use. The limit
            // counts the response head too and can be passed by at most one chunk.
            while (IsBodyPending() && static_cast<std::size_t>(log.tellp()) < MaxLoggedBody)
                ReadChunk(log);
            // The stream is still set only when the limit stopped the loop with data possibly
            // unread, and then the connection must go. Otherwise IsBodyPending has already
            // released the body.
            ReleaseBody(m_responseStream != nullptr);
            // Has to come after the loop, because IsBodyPending may have set Complete for the
            // error text.
            m_status = TransferStatus::Failed;
            VELMORA_LOG(LogCategory, LogLevel::Error, "Request " << target << " failed,\n  response:\n" << log.str());
        }

        UpdateProgress();
    }
    catch (const Poco::Exception& e)
    {
        // Errors from parsing the address, checking the certificate or reading a header arrive
        // here as well, so ConnectionFailed covers more than socket trouble.
        VELMORA_LOG(LogCategory, LogLevel::Error, "Error connecting to " << url << ": " << e.displayText());
        m_success = false;
        m_responseStream = nullptr;
        CloseConnection();
        m_status = TransferStatus::ConnectionFailed;
    }
    catch (const std::exception& e)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Error connecting to " << url << ": " << e.what());
        m_success = false;
        m_responseStream = nullptr;
        CloseConnection();
        m_status = TransferStatus::ConnectionFailed;
    }
}

bool HttpClient::IsBodyPending()
{
    if (!m_responseStream)
        return false;
    const std::int64_t length = m_contentLength.load();
    const bool lengthKnown = length >= 0;
    // Compares the bytes of this response, without the resume offset, because Content-Length of a
    // partial answer covers just the requested rest.
    const bool lengthReached = lengthKnown && m_bytesRead >= length;
    // A clean close before Content-Length looks like a normal end of stream; it is a break.
    const bool ended = lengthReached || (m_responseStream->eof() && !lengthKnown);
    if (ended)
    {
        // The connection stays open, so that UseSessionFor can reuse it for the next request.
        m_status = TransferStatus::Complete;
        ReleaseBody(false);
        return false;
    }
    if (m_responseStream->eof() || !m_responseStream->good())
    {
        ReleaseBody(true);
        // With offset 1000 and length 3000, a break at position 2500 is Interrupted, since 4000
        // was expected. With an unknown length nothing shows that data is missing, so the result
        // is Failed.
        const bool allExpected = !lengthKnown || m_position.load() >= m_resumeOffset.load() + length;
        m_status = allExpected ? TransferStatus::Failed : TransferStatus::Interrupted;
        return false;
    }
    return true;
}

std::size_t HttpClient::ReadChunk(std::ostream& out)
{
    if (!m_responseStream)
        return 0;
    std::streamsize count = 0;
    try
    {
        // Blocks until the buffer is full or the stream ends. A short last chunk sets eof and
        // fail, so the count and not the stream state tells how much arrived.
        m_responseStream->read(m_buffer, static_cast<std::streamsize>(ChunkSize));
        count = m_responseStream->gcount();
    }
    catch (...)
    {
        // Only when the stream was asked to throw; its state already tells the caller.
        m_responseStream->setstate(std::ios::badbit);
    }
    if (count > 0)
    {
        out.write(m_buffer, count);
        // Asking the stream costs a seek per chunk; after the first chunk the position only
        // moves by what was written.
        if (out.fail())
            m_position.store(-1);
        else if (m_positionStream != &out || m_position.load() < 0)
            m_position.store(static_cast<std::int64_t>(out.tellp()));
        else
            m_position.store(m_position.load() + count);
        // A different stream, or a position of -1 after a failed write, makes the next chunk ask
        // for the position again instead of adding to it.
        m_positionStream = &out;
        UpdateProgress();
        // Grows even when the output refused the data, because it is measured against
        // Content-Length and not against what was stored.
        m_bytesRead += count;
    }
    // The stream pointer is left set on purpose: the next IsBodyPending sees the bad state,
    // releases the body and sets the final status.
    if (m_responseStream->bad())
        CloseConnection();
    return static_cast<std::size_t>(count);
}

} // namespace Velmora::UpdateManager
