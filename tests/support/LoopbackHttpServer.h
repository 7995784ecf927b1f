#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Poco/Net/StreamSocket.h>

namespace Poco::Net
{
class ServerSocket;
} // namespace Poco::Net

namespace Velmora::Test
{

// How the server answers one route.
struct Reply
{
    int status = 200;
    std::string body;
    // Extra header lines, sent in this order (e.g. {"Content-Disposition", "attachment; filename=a.dmg"}).
    std::vector<std::pair<std::string, std::string>> headers;
    bool sendContentLength = true;
    // "Range: bytes=N-" gets 206 with the tail from N; N at or past the end gets 416 with
    // "Content-Range: bytes */SIZE" (without it when rangeNotSatisfiableWithoutContentRange).
    // With honourRange false the whole body is sent with 200 whatever the request asks.
    bool honourRange = true;
    bool rangeNotSatisfiableWithoutContentRange = false;

    // What happens after cutAfter body bytes have been sent (counted from the first byte sent
    // in this answer): Close ends the connection cleanly (FIN), Reset aborts it (RST), Stall
    // waits until ReleaseStalls() or the server stops, then sends the rest.
    enum class Cut
    {
        None,
        Close,
        Reset,
        Stall
    };
    Cut cut = Cut::None;
    std::size_t cutAfter = 0;
    // Only the first cutCount requests of this route are cut; later ones get the whole answer.
    // 0 means every request.
    std::size_t cutCount = 0;

    // The body goes out this many times in a row: large answers without holding them in memory.
    std::size_t repeat = 1;
    // Sent as the Content-Length value instead of the real size (e.g. "-5"), with sendContentLength.
    std::string contentLength;
    // "Transfer-Encoding: chunked" in chunks of chunkSize body bytes instead of a Content-Length.
    // A cut leaves the body without its last chunk.
    bool chunked = false;
    std::size_t chunkSize = 4096;
    // Waits as Cut::Stall does before sending anything, so the client waits for the head.
    bool stallBeforeHead = false;

    // A server that is never silent for long but never gets anywhere: the head, or the body
    // from trickleBodyAfter bytes on, goes out one byte every trickleInterval.
    bool trickleHead = false;
    bool trickleBody = false;
    std::size_t trickleBodyAfter = 0;
    std::chrono::milliseconds trickleInterval{200};

    // Closed ranges ("bytes=A-B", several joined by commas) as a file server answers them: one
    // gets 206 with that slice, several a multipart/byteranges body, unless the server is made
    // to misbehave. Without it a closed range is read as "bytes=A-" (the tail from A).
    enum class Ranges
    {
        // Open-ended ranges only, as above.
        OpenEnded,
        // Every range as asked.
        Honest,
        // A closed range's answer brings only its first byte ("bytes A-A/SIZE").
        OneBytePerAnswer,
        // Every part of a multipart answer is the whole file.
        WholeFileParts,
        // A multipart answer ends (FIN) halfway through the data of its first part.
        CutMultipart,
    };
    Ranges ranges = Ranges::OpenEnded;

    static Reply Ok(std::string body)
    {
        Reply reply;
        reply.body = std::move(body);
        return reply;
    }
    static Reply Status(int status, std::string body = std::string())
    {
        Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }
};

// One request as the server received it.
struct ReceivedRequest
{
    std::string method;
    // The request target exactly as sent (still percent-encoded).
    std::string target;
    // Header names lower-cased.
    std::map<std::string, std::string> headers;
    // The answer's status and the bytes of it (head included) the server sent, once answered.
    int status = 0;
    std::size_t bytesSent = 0;

    std::string Header(const std::string& lowerCaseName) const
    {
        auto found = headers.find(lowerCaseName);
        return found == headers.end() ? std::string() : found->second;
    }
};

// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests. One request per
// connection (answers carry "Connection: close"). Routes are matched on the request target as
// sent, then on its percent-decoded path; anything else gets 404. Optionally HTTPS with a
// certificate and key in PEM files (see TestCertificate).
//
//   LoopbackHttpServer server;
//   server.Serve("/files/a.dmg", Reply::Ok(bytes));
//   client.Request(server.Url("/files/a.dmg"), {});
//   EXPECT_EQ(server.RequestCount("/files/a.dmg"), 1u);
class LoopbackHttpServer
{
public:
    LoopbackHttpServer();
    LoopbackHttpServer(const std::string& certificatePath, const std::string& keyPath);
    ~LoopbackHttpServer();

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Adds or replaces a route.
    void Serve(const std::string& path, const Reply& reply);
    // Serves the bytes of a file (read now).
    void ServeFile(const std::string& path, const std::string& filePath);

    unsigned short Port() const { return m_port; }
    // "http://127.0.0.1:PORT" (or https).
    std::string BaseUrl() const;
    std::string Url(const std::string& path) const { return BaseUrl() + path; }

    std::vector<ReceivedRequest> Requests() const;
    // Requests whose target (as sent, or decoded path) equals path.
    std::size_t RequestCount(const std::string& path) const;
    ReceivedRequest LastRequest() const;

    // Lets stalled answers go on (and every later stall pass at once).
    void ReleaseStalls();
    // Number of answers currently stalled, for tests that wait for a transfer to be under way.
    std::size_t StalledCount() const;
    // Waits until an answer is stalled; false when none is by the limit, which only catches hangs.
    bool WaitForStall(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // Closes the port and ends every connection; also done by the destructor.
    void Stop();

private:
    struct Route
    {
        Reply reply;
        std::size_t served = 0;
    };

    void Start();
    void AcceptLoop();
    void HandleConnection(Poco::Net::StreamSocket socket);
    bool FindRoute(const std::string& target, Reply& reply, bool& cut);
    bool SendAll(Poco::Net::StreamSocket& socket, const char* data, std::size_t size);
    // One byte at a time, interval apart; false when the client went away or the server stops.
    bool Trickle(Poco::Net::StreamSocket& socket, const std::string& bytes, std::chrono::milliseconds interval);
    // Answers closed ranges (Reply::Ranges other than OpenEnded); false when it did not apply.
    // status: set to the answer's once it goes out.
    bool AnswerRanges(Poco::Net::StreamSocket& socket, const Reply& reply, const std::string& range, int& status);
    void Record(std::size_t requestIndex, int status, std::size_t sent);
    // Sends bytes [from, to) of the reply's body repeated reply.repeat times, chunked if asked.
    bool SendBody(Poco::Net::StreamSocket& socket, const Reply& reply, const std::string& body, std::size_t from,
                  std::size_t to);
    bool WaitForRelease();

    bool m_secure = false;
    std::string m_certificatePath;
    std::string m_keyPath;
    std::unique_ptr<Poco::Net::ServerSocket> m_listener;
    unsigned short m_port = 0;
    std::thread m_acceptThread;
    struct Connection
    {
        std::thread thread;
        Poco::Net::StreamSocket socket;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Guarded by m_mutex; only the accept thread adds and removes.
    std::list<Connection> m_connections;
    std::atomic<bool> m_stopping{false};
    bool m_released = false;
    std::size_t m_stalled = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_stallChanged;
    std::map<std::string, Route> m_routes;
    std::vector<ReceivedRequest> m_requests;
};

// Percent-decodes a request path (without its query).
std::string DecodedPath(const std::string& target);

} // namespace Velmora::Test
