#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

namespace Poco::Net
{
class HTTPClientSession;
class HTTPResponse;
} // namespace Poco::Net

namespace Velmora::UpdateManager
{

// Outcome of a request and of its body transfer. The numbers are stored and compared as such;
// 2 is deliberately unused.
enum class TransferStatus : int
{
    Pending = 0,
    Complete = 1,
    Failed = 3,
    Interrupted = 4,
    ConnectionFailed = 5,
};

// The body bytes straight from a session's connection (defined with the sessions).
class SessionAccess;
// The abort request and the socket it shuts, shared with the sessions.
class SocketWatch;
class ProgressFloor;

// One HTTP(S) GET at a time. The body stays open for the caller, who pulls it in chunks into
// any output stream (ReadChunk) or a buffer of its own (ReadSome). Counters that another thread
// polls are atomic, and Abort may be called from any thread. Never throws.
//
// Redirects (301, 302, 303, 307, 308) are followed up to MaxRedirects hops, keeping the
// headers and the resume range; a redirect that cannot be followed fails the request.
// Proxies come from the environment as curl reads it (ProxySelection).
// Every request and its body end, Failed with a reason, when the answer falls below the
// ProgressFloor's bounds.
class HttpClient
{
public:
    using Headers = std::map<std::string, std::string>;

    static constexpr std::size_t ChunkSize = 8192;
    static constexpr int MaxRedirects = 5;
    // A server that does not accept within this long is taken as unreachable.
    static constexpr int ConnectTimeoutSeconds = 15;
    // A connection silent for this long while a head or body is awaited is broken.
    static constexpr int IdleReadTimeoutSeconds = 30;

    HttpClient();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a GET for the URL and reads the response head; afterwards IsSuccess tells whether
    // the body should be read and GetStatus what went wrong otherwise. Only fetchable URLs are
    // requested; anything else fails at once.
    void Request(const std::string& url, const Headers& headers);
    // http and https URLs, and URLs without a scheme ("host:8080/f", taken as http); not
    // ftp://, file:/ or any other scheme.
    static bool IsFetchable(const std::string& url);
    // url as requested (a URL without a scheme is taken for http), for every line that shows
    // it: its user information hidden.
    static std::string Displayed(const std::string& url);

    // False once the body has ended or failed; then the final status is set.
    bool IsBodyPending();

    // Appends at most ChunkSize body bytes to the stream; returns how many were read. Waits
    // until ChunkSize bytes arrived or the body ended.
    std::size_t ReadChunk(std::ostream& out);

    // Copies at most capacity body bytes into buffer and returns how many; waits only until
    // some bytes are there (one receive from the connection, after what the session already
    // holds), so a large capacity (64 KiB) means few system calls. Never reads past the
    // Content-Length (nor past the current chunk of a chunked body). Returns 0 when no body is
    // pending, the body ended (with or without all its bytes) or the connection broke;
    // IsBodyPending then sets the final status exactly as after ReadChunk:
    //   Complete     Content-Length bytes arrived; without a length, the server closed cleanly
    //                or a chunked body's last chunk arrived;
    //   Interrupted  the connection ended before Content-Length bytes, or Abort was called;
    //   Failed       a body of unknown length broke (a reset, a chunked body without its last
    //                chunk).
    // Counters move as with ReadChunk: GetBytesRead grows by the count, GetPosition becomes
    // resume offset + bytes read (the caller writes at that offset), the progress follows.
    // ReadChunk and ReadSome may be mixed on one body.
    std::size_t ReadSome(char* buffer, std::size_t capacity);

    // Byte offset the next Request asks the body from (0 = whole body).
    void SetResumeOffset(std::int64_t offset);

    // Safe from any thread: ends the connect, the wait for the head or the body read in
    // progress at once (its socket is shut down; a TLS handshake or a proxy's CONNECT in
    // progress still ends only at its time-out), and makes this and every later request end as
    // Interrupted, without connecting, until ResetAbort. A body that had fully arrived stays
    // Complete.
    void Abort();
    // The next Request and its body must be over within limit, redirects included.
    void LimitNextTransfer(std::chrono::steady_clock::duration limit);
    // The time from now on counts for the answer's progress again: the caller spent the time
    // since on work of its own while the answer was open.
    void RestartProgressWindow();

    // Lets requests run again after Abort; call it before starting a new transfer.
    void ResetAbort();
    bool IsAborted() const;

    bool IsSuccess() const { return m_success; }
    TransferStatus GetStatus() const { return m_status; }
    double GetProgress() const { return m_progress.load(); }
    std::int64_t GetPosition() const { return m_position.load(); }
    const std::string& GetExtension() const { return m_extension; }
    // The extension of the file name the last answer's Content-Disposition gave; empty: none.
    const std::string& GetDispositionExtension() const { return m_dispositionExtension; }
    // Resume offset plus content length: the size of the whole resource; -1 when the length is
    // unknown (an answer without Content-Length, or chunked).
    std::int64_t GetTotalSize() const;
    // Length of the answer's body; -1 when unknown (no Content-Length, or chunked).
    std::int64_t GetContentLength() const { return m_contentLength.load(); }
    std::int64_t GetResumeOffset() const { return m_resumeOffset.load(); }
    std::int64_t GetBytesRead() const { return m_bytesRead; }
    // HTTP status code of the last response; 0 when none arrived.
    int GetStatusCode() const { return m_statusCode; }
    // The last answer's Content-Type and Content-Range values; empty when it had none. A
    // caller that asked for ranges reads from them which bytes came and how they are framed.
    const std::string& GetContentType() const { return m_contentType; }
    const std::string& GetContentRange() const { return m_contentRange; }
    // The URL the last request ended at, after its redirects.
    const std::string& GetFinalUrl() const { return m_finalUrl; }
    // Why the last request could not reach its server ("Connection refused"); empty otherwise.
    const std::string& GetConnectionError() const { return m_connectionError; }
    // Why the last request or its body failed or broke off, in words for the user (the log
    // has the details); empty while nothing failed.
    const std::string& GetFailureReason() const { return m_failureReason; }

    // Lets a caller that drives the body loop itself record how the body ended.
    void SetStatus(TransferStatus status) { m_status = status; }
    // What ReleaseBody does with the connection the body came on.
    enum class AfterBody
    {
        KeepConnection,
        CloseConnection,
    };
    // Drops the body stream, and with CloseConnection shuts the socket as well.
    void ReleaseBody(AfterBody after);

    // The current session object (for telling whether a session was reused).
    const Poco::Net::HTTPClientSession* GetSession() const { return m_session.get(); }

private:
    enum class HopOutcome
    {
        Done,
        Redirect,
    };

    // Sends one GET and reads its head; Redirect leaves the Location to follow in location.
    HopOutcome SendOnce(const std::string& url, const Headers& headers, std::string& location);
    void UseSessionFor(const std::string& scheme, const std::string& host, unsigned short port,
                       const std::string& proxyHost, unsigned short proxyPort, const std::string& proxyUser,
                       const std::string& proxyPassword);
    void EvaluateHead(const std::string& target, const std::string& head, const Poco::Net::HTTPResponse& response);
    bool TakeLengths(const std::string& target, const Poco::Net::HTTPResponse& response);
    void TakeDisposition(const std::string& disposition);
    void Fail(TransferStatus status, std::string why);
    // Fails the request when the progress floor cut it; false when it did not.
    bool FailIfCut();
    void CloseConnection();
    void UpdateProgress();
    std::size_t ReceiveBody(char* buffer, std::size_t capacity);
    std::size_t ReceiveChunked(char* buffer, std::size_t wanted);
    bool ReceiveLine(std::string& line);
    void CountBody(std::size_t count);

    std::unique_ptr<Poco::Net::HTTPClientSession> m_session;
    SessionAccess* m_access = nullptr;
    std::string m_sessionKey;
    std::istream* m_responseStream = nullptr;
    // Body bytes come straight from the session; a chunked body is unframed here.
    bool m_chunked = false;
    // Bytes left in the current chunk; after its last one the line break closing it is due.
    std::int64_t m_chunkLeft = 0;
    bool m_chunkClosing = false;
    // Length of the body on the wire (-1: up to the close or the last chunk).
    std::int64_t m_bodyLength = -1;
    char m_buffer[ChunkSize];
    std::int64_t m_bytesRead = 0;
    std::atomic<double> m_progress{0.0};
    std::atomic<std::int64_t> m_position{0};
    // The stream the position was last taken from, during the current request.
    const std::ostream* m_positionStream = nullptr;
    TransferStatus m_status = TransferStatus::Pending;
    bool m_success = false;
    int m_statusCode = 0;
    std::atomic<std::int64_t> m_contentLength{0};
    std::atomic<std::int64_t> m_resumeOffset{0};
    std::string m_extension;
    std::string m_dispositionExtension;
    std::string m_contentType;
    std::string m_contentRange;
    std::string m_finalUrl;
    std::string m_connectionError;
    std::string m_failureReason;
    std::shared_ptr<SocketWatch> m_watch;
    std::unique_ptr<ProgressFloor> m_floor;
    std::chrono::steady_clock::duration m_nextLimit = std::chrono::steady_clock::duration::zero();
};

} // namespace Velmora::UpdateManager
