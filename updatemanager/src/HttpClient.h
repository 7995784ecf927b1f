#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

namespace Poco::Net
{
class HTTPClientSession;
}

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

// One HTTP(S) GET at a time. The body stays open for the caller, who pulls it in chunks into
// any output stream. Counters that another thread polls are atomic. Never throws.
class HttpClient
{
public:
    using Headers = std::map<std::string, std::string>;

    static constexpr std::size_t ChunkSize = 8192;

    HttpClient();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a GET for the URL and reads the response head; afterwards IsSuccess tells whether
    // the body should be read and GetStatus what went wrong otherwise.
    void Request(const std::string& url, const Headers& headers);

    // False once the body has ended or failed; then the final status is set.
    bool IsBodyPending();

    // Appends at most ChunkSize body bytes to the stream; returns how many were read.
    std::size_t ReadChunk(std::ostream& out);

    // Byte offset the next Request asks the body from (0 = whole body).
    void SetResumeOffset(std::int64_t offset);

    bool IsSuccess() const { return m_success; }
    TransferStatus GetStatus() const { return m_status; }
    double GetProgress() const { return m_progress.load(); }
    std::int64_t GetPosition() const { return m_position.load(); }
    const std::string& GetExtension() const { return m_extension; }
    // Resume offset plus content length: the size of the whole resource when both are known.
    std::int64_t GetTotalSize() const { return m_resumeOffset.load() + m_contentLength.load(); }
    std::int64_t GetContentLength() const { return m_contentLength.load(); }
    std::int64_t GetResumeOffset() const { return m_resumeOffset.load(); }
    std::int64_t GetBytesRead() const { return m_bytesRead; }
    // HTTP status code of the last response; 0 when none arrived.
    int GetStatusCode() const { return m_statusCode; }

    // Lets a caller that drives the body loop itself record how the body ended.
    void SetStatus(TransferStatus status) { m_status = status; }
    // Drops the body stream; with closeConnection the socket is shut as well.
    void ReleaseBody(bool closeConnection);

    // The current session object (for telling whether a session was reused).
    const Poco::Net::HTTPClientSession* GetSession() const { return m_session.get(); }

private:
    void UseSessionFor(bool secure, const std::string& host, unsigned short port);
    void LogRefusedResponse(const std::string& target, const std::string& head);
    void CloseConnection();
    void UpdateProgress();

    std::unique_ptr<Poco::Net::HTTPClientSession> m_session;
    bool m_sessionSecure = false;
    std::istream* m_responseStream = nullptr;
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
};

} // namespace Velmora::UpdateManager
