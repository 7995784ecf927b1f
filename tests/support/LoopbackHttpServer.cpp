/*
 * Answers HTTP or HTTPS requests on a loopback port with replies that tests register by path,
 * including deliberately slow, cut, stalled or odd ones. One thread accepts connections and gives
 * each a thread of its own, which reads a single request, stores it, looks up its route, sends the
 * answer and closes. The mutex guards the routes, the stored requests, the stall state and the
 * connection list, and one condition variable wakes both stalled answers and tests waiting for a
 * stall. Stopping sets a flag, wakes the waiters, and joins the accept thread before the
 * connection threads.
 */
#include "LoopbackHttpServer.h"

#include "TemporaryDirectory.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace Velmora::Test
{

namespace
{

// Reading stops at this size even without a blank line, and what has arrived by then is parsed as
// the head.
constexpr std::size_t MaxHeadSize = 64 * 1024;
std::string Lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 may have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    // The carriage return is trimmed only at the end, where std::getline leaves it after splitting
    // the head at line feeds.
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The start of an open-ended "bytes=N-" range; false for anything else.
bool ParseRangeStart(const std::string& value, std::size_t& start)
{
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::size_t dash = value.find('-', prefix.size());
    // A dash directly after the prefix, as in "bytes=-5", is a suffix range and is refused. For
    // "bytes=100-" the dash is at index 9 and the start becomes 100.
    if (dash == std::string::npos || dash == prefix.size())
        return false;
    // std::stoull throws on text without digits and on overflow. Both count as no range, so the
    // request gets the full answer.
    try
    {
        start = static_cast<std::size_t>(std::stoull(value.substr(prefix.size(), dash - prefix.size())));
        return true;
    }
    catch (...)
    {
        return false;
    }
}

constexpr const char* Boundary = "LoopbackPartBoundary";

// Bytes this connection's thread sent (each connection has a thread of its own).
thread_local std::size_t sentOnThisConnection = 0;

// Both ends are inclusive, so a range holds last - first + 1 bytes and 0-0 is one byte, not none.
struct ByteRange
{
    std::size_t first = 0;
    std::size_t last = 0;
};

// "bytes=A-B,C-D,E-" against a body of size bytes; false for anything else (suffix ranges,
// malformed or unsatisfiable ones) and for a lone open-ended range, which the plain path serves.
bool ParseClosedRanges(const std::string& value, std::size_t size, std::vector<ByteRange>& ranges)
{
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0 || size == 0)
        return false;
    std::istringstream list(value.substr(prefix.size()));
    std::string item;
    // Remembers whether some item names its end, which tells "5-9" from a lone "5-" in the final
    // check.
    bool closed = false;
    while (std::getline(list, item, ','))
    {
        item = Trim(item);
        const std::size_t dash = item.find('-');
        if (dash == std::string::npos || dash == 0)
            return false;
        try
        {
            ByteRange range;
            range.first = static_cast<std::size_t>(std::stoull(item.substr(0, dash)));
            const bool openEnded = dash + 1 == item.size();
            // With a size of 10, "2-4,8-" gives 2-4 and 8-9, while "0-99" is clamped below to 0-9.
            range.last = openEnded ? size - 1 : static_cast<std::size_t>(std::stoull(item.substr(dash + 1)));
            closed = closed || !openEnded;
            // One bad item refuses the whole header, even after good ones were added to ranges, so
            // callers must ignore ranges when the result is false.
            if (range.first > range.last || range.first >= size)
                return false;
            range.last = std::min(range.last, size - 1);
            ranges.push_back(range);
        }
        catch (...)
        {
            return false;
        }
    }
    return !ranges.empty() && (closed || ranges.size() > 1);
}

std::string ContentRange(std::size_t first, std::size_t last, std::size_t size)
{
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

} // namespace

// Drops the query and resolves percent escapes, so "/a%20b?x=1" becomes "/a b". A malformed escape
// makes POCO throw, and the path is then returned undecoded.
std::string DecodedPath(const std::string& target)
{
    std::string path = target.substr(0, target.find('?'));
    std::string decoded;
    try
    {
        Poco::URI::decode(path, decoded);
    }
    catch (const Poco::Exception&)
    {
        return path;
    }
    return decoded;
}

LoopbackHttpServer::LoopbackHttpServer()
{
    Start();
}

LoopbackHttpServer::LoopbackHttpServer(const std::string& certificatePath, const std::string& keyPath)
    : m_secure(true), m_certificatePath(certificatePath), m_keyPath(keyPath)
{
    Start();
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    Stop();
}

void LoopbackHttpServer::Start()
{
    // Port 0 lets the system pick a free port, so servers can run side by side. The chosen one is
    // read back from the listener below.
    const Poco::Net::SocketAddress address("127.0.0.1", 0);
    if (m_secure)
    {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::SERVER_USE, m_keyPath, m_certificatePath, "", Poco::Net::Context::VERIFY_NONE);
        m_listener = std::make_unique<Poco::Net::SecureServerSocket>(address, 64, context);
    }
    else
    {
        m_listener = std::make_unique<Poco::Net::ServerSocket>(address, 64);
    }
    m_port = m_listener->address().port();
    // Started last, because AcceptLoop uses m_listener without a lock and needs it to exist
    // already.
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

std::string LoopbackHttpServer::BaseUrl() const
{
    return std::string(m_secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

void LoopbackHttpServer::Serve(const std::string& path, const Reply& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Serving a path again replaces its reply and sets the served count back to 0, so a limited
    // number of cuts starts over.
    m_routes[path] = Route{reply, 0};
}

void LoopbackHttpServer::ServeFile(const std::string& path, const std::string& filePath)
{
    // The file is read here, once, so later changes to it do not show in the answers.
    Serve(path, Reply::Ok(ReadFile(filePath)));
}

std::vector<ReceivedRequest> LoopbackHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, since connection threads may append to or update the
    // list at any moment.
    return m_requests;
}

std::size_t LoopbackHttpServer::RequestCount(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(), [&](const ReceivedRequest& r) {
        // Either form matches: "/a" also counts a request for "/a?x=1", while a path given with
        // its query counts only that exact target.
        return r.target == path || DecodedPath(r.target) == path;
    }));
}

ReceivedRequest LoopbackHttpServer::LastRequest() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.empty() ? ReceivedRequest() : m_requests.back();
}

void LoopbackHttpServer::ReleaseStalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // While this flag is set, answers that reach a stall later pass straight through as well.
    m_released = true;
    m_stallChanged.notify_all();
}

std::size_t LoopbackHttpServer::StalledCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stalled;
}

bool LoopbackHttpServer::WaitForStall(std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns at once if an answer is already stalled, and false if none is by the time the limit
    // runs out.
    return m_stallChanged.wait_for(lock, limit, [this] { return m_stalled > 0; });
}

// Holds the calling connection thread until the stalls are released or the server stops. True
// means the answer may go on; false means the server is stopping and the caller must close its
// socket.
bool LoopbackHttpServer::WaitForRelease()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_stalled;
    // Wakes a test waiting for the stall; other stalled answers just wait on.
    m_stallChanged.notify_all();
    // The wait gives up the mutex, so other connections and the test can go on while this answer
    // is held.
    m_stallChanged.wait(lock, [this] { return m_released || m_stopping.load(); });
    --m_stalled;
    return !m_stopping.load();
}

void LoopbackHttpServer::Stop()
{
    // Only the first call does the work, so the destructor may follow an explicit stop.
    if (m_stopping.exchange(true))
        return;
    {
        // The flag was set without the mutex. Taking it before notifying ensures that a thread
        // which has just checked the flag is really waiting by now, so the wake-up is not lost.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stallChanged.notify_all();
    }
    // Once this thread has ended, nothing adds or removes connections, which is why the last loop
    // can walk the list without the lock.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    if (m_listener)
        m_listener->close();
    {
        // A client that connected but never sent its request must not hold the stop up.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& connection : m_connections)
        {
            try
            {
                connection.socket.shutdownReceive();
            }
            catch (const Poco::Exception&)
            {
                // Already closed by its handler.
            }
        }
    }
    // The mutex must not be held here: handlers take it to record their result, and joining them
    // under it would deadlock.
    for (auto& connection : m_connections)
        if (connection.thread.joinable())
            connection.thread.join();
}

void LoopbackHttpServer::AcceptLoop()
{
    while (!m_stopping.load())
    {
        try
        {
            // Waiting at most 50 milliseconds at a time lets the loop notice m_stopping soon, even
            // if no client ever connects.
            if (!m_listener->poll(Poco::Timespan(0, 50 * 1000), Poco::Net::Socket::SELECT_READ))
                continue;
            Poco::Net::StreamSocket socket = m_listener->acceptConnection();
            // Shared by the list entry and the thread, so the flag stays valid whichever of them
            // goes first.
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::lock_guard<std::mutex> lock(m_mutex);
            // A client that sends tens of thousands of requests must not exhaust the threads.
            for (auto connection = m_connections.begin(); connection != m_connections.end();)
            {
                if (!connection->done->load())
                {
                    ++connection;
                    continue;
                }
                // The thread sets done after its last use of the mutex, so this join is brief and
                // cannot deadlock although the lock is held.
                connection->thread.join();
                connection = m_connections.erase(connection);
            }
            // The entry keeps a second handle to the same socket, through which Stop can end a
            // blocked receive. The new thread may already run, but it waits at the mutex until the
            // entry is in the list.
            m_connections.push_back(Connection{std::thread([this, socket, done] {
                                                   HandleConnection(socket);
                                                   done->store(true);
                                               }),
                                               socket, done});
        }
        catch (const Poco::Exception&)
        {
            // A failed accept or handshake only loses that connection.
        }
    }
}

bool LoopbackHttpServer::FindRoute(const std::string& target, Reply& reply, bool& cut)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The exact target is tried first, so a route can be registered for one particular query. Only
    // then does the decoded path without the query count.
    auto found = m_routes.find(target);
    if (found == m_routes.end())
        found = m_routes.find(DecodedPath(target));
    if (found == m_routes.end())
        return false;
    Route& route = found->second;
    // Copied under the lock, so a test can replace the route while this answer is still going out.
    reply = route.reply;
    ++route.served;
    // With a cutCount of 2 the first two answers are cut and the third is whole; 0 cuts all of
    // them.
    cut = reply.cut != Reply::Cut::None && (reply.cutCount == 0 || route.served <= reply.cutCount);
    return true;
}

bool LoopbackHttpServer::SendAll(Poco::Net::StreamSocket& socket, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const std::size_t piece = std::min<std::size_t>(size, 64 * 1024);
        // May take fewer bytes than offered, so the loop advances by what was really sent. The
        // piece limit also keeps the size within an int.
        const int sent = socket.sendBytes(data, static_cast<int>(piece));
        if (sent <= 0)
            return false;
        sentOnThisConnection += static_cast<std::size_t>(sent);
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool LoopbackHttpServer::Trickle(Poco::Net::StreamSocket& socket, const std::string& bytes,
                                 std::chrono::milliseconds interval)
{
    for (const char byte : bytes)
    {
        if (!SendAll(socket, &byte, 1))
            return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits on the condition variable instead of sleeping, so a stop ends the trickle at once.
        // A wake-up for a stall fails the predicate and the pause goes on.
        if (m_stallChanged.wait_for(lock, interval, [this] { return m_stopping.load(); }))
            return false;
    }
    return true;
}

void LoopbackHttpServer::Record(std::size_t requestIndex, int status, std::size_t sent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (requestIndex < m_requests.size())
    {
        m_requests[requestIndex].status = status;
        m_requests[requestIndex].bytesSent = sent;
    }
}

// True means the request was dealt with here, even if sending failed, and the caller must send
// nothing more. False means nothing was sent and the plain path has to answer.
bool LoopbackHttpServer::AnswerRanges(Poco::Net::StreamSocket& socket, const Reply& reply, const std::string& range,
                                      int& status)
{
    const std::string& body = reply.body;
    std::vector<ByteRange> ranges;
    if (reply.ranges == Reply::Ranges::OpenEnded || reply.status != 200 || reply.repeat != 1 ||
        !ParseClosedRanges(range, body.size(), ranges))
        return false;
    const std::size_t size = body.size();
    // For "bytes=5-9,20-29" only byte 5 goes out, and as a single range it is sent without
    // multipart framing.
    if (reply.ranges == Reply::Ranges::OneBytePerAnswer)
        ranges = {ByteRange{ranges.front().first, ranges.front().first}};

    // Parts go out one after the other from the body: many whole-file parts need no memory.
    struct Part
    {
        std::string head;
        ByteRange bytes;
    };
    std::vector<Part> parts;
    std::string trailer;
    std::ostringstream head;
    head << "HTTP/1.1 206 Partial Content\r\n";
    if (ranges.size() == 1)
    {
        parts.push_back(Part{"", ranges.front()});
        head << "Content-Range: " << ContentRange(ranges.front().first, ranges.front().last, size) << "\r\n";
        head << "Content-Type: application/octet-stream\r\n";
    }
    else
    {
        for (const ByteRange& range : ranges)
        {
            // In the WholeFileParts mode the requested bounds are ignored, so three ranges yield
            // three copies of the body.
            const ByteRange part = reply.ranges == Reply::Ranges::WholeFileParts ? ByteRange{0, size - 1} : range;
            parts.push_back(Part{std::string("\r\n--") + Boundary +
                                     "\r\nContent-Type: application/octet-stream\r\nContent-Range: " +
                                     ContentRange(part.first, part.last, size) + "\r\n\r\n",
                                 part});
        }
        trailer = std::string("\r\n--") + Boundary + "--\r\n";
        head << "Content-Type: multipart/byteranges; boundary=" << Boundary << "\r\n";
    }
    std::size_t length = trailer.size();
    // Counts the framing as well as the data. A single range 2-4 has no part head and no trailer,
    // which leaves a length of 3.
    for (const Part& part : parts)
        length += part.head.size() + part.bytes.last - part.bytes.first + 1;
    head << "Content-Length: " << length << "\r\nConnection: close\r\n\r\n";
    const std::string headText = head.str();
    // Set before the first send, so a client that leaves early is still recorded with 206.
    status = 206;
    if (!SendAll(socket, headText.data(), headText.size()))
        return true;
    // The first part gets its full head but only half its bytes, for example 5 of 10, and then the
    // connection closes short of the announced length.
    const bool cutFirst = parts.size() > 1 && reply.ranges == Reply::Ranges::CutMultipart;
    for (const Part& part : parts)
    {
        const std::size_t count = part.bytes.last - part.bytes.first + 1;
        if (!SendAll(socket, part.head.data(), part.head.size()) ||
            !SendAll(socket, body.data() + part.bytes.first, cutFirst ? count / 2 : count))
            return true;
        if (cutFirst)
        {
            socket.shutdownSend();
            socket.close();
            return true;
        }
    }
    if (SendAll(socket, trailer.data(), trailer.size()))
        socket.shutdownSend();
    socket.close();
    return true;
}

// Sends the bytes from up to, but not including, to. Both are offsets into the body as if repeated
// end to end, so a huge answer needs only one piece in memory.
bool LoopbackHttpServer::SendBody(Poco::Net::StreamSocket& socket, const Reply& reply, const std::string& body,
                                  std::size_t from, std::size_t to)
{
    // A chunk size of 0 is raised to 1, since a piece of 0 bytes would never move the loop
    // forward.
    const std::size_t piece = reply.chunked ? std::max<std::size_t>(reply.chunkSize, 1) : 64 * 1024;
    std::string buffer;
    // The check for an empty body also protects the modulo below from dividing by zero.
    while (from < to && !body.empty())
    {
        const std::size_t count = std::min(piece, to - from);
        buffer.clear();
        if (reply.chunked)
        {
            std::ostringstream size;
            size << std::hex << count << "\r\n";
            buffer = size.str();
        }
        for (std::size_t done = 0; done < count;)
        {
            // With a body of 10 bytes, offsets 8 to 13 are filled by two runs: 2 bytes from index
            // 8, then 3 from index 0.
            const std::size_t at = (from + done) % body.size();
            const std::size_t run = std::min(count - done, body.size() - at);
            buffer.append(body, at, run);
            done += run;
        }
        if (reply.chunked)
            buffer += "\r\n";
        if (!SendAll(socket, buffer.data(), buffer.size()))
            return false;
        from += count;
    }
    return true;
}

void LoopbackHttpServer::HandleConnection(Poco::Net::StreamSocket socket)
{
    try
    {
        // A client that stays silent this long makes the receive throw, and the outer catch ends
        // the connection.
        socket.setReceiveTimeout(Poco::Timespan(30, 0));
        std::string head;
        char buffer[4096];
        // The whole head is searched each time, because the blank line may be split between two
        // receives.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < MaxHeadSize && !m_stopping.load())
        {
            const int received = socket.receiveBytes(buffer, sizeof buffer);
            if (received <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(received));
            // A TLS client hello on the plain port: close at once instead of waiting for a head.
            if (!m_secure && head[0] == '\x16')
            {
                socket.close();
                return;
            }
        }

        ReceivedRequest request;
        std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
        std::string line;
        std::getline(lines, line);
        std::istringstream requestLine(line);
        requestLine >> request.method >> request.target;
        while (std::getline(lines, line))
        {
            const std::size_t colon = line.find(':');
            // Splitting at the first colon keeps later ones in the value, as in "Host:
            // localhost:8080". Names are stored in lower case, so the lookup of "range" works
            // however the client wrote it.
            if (colon != std::string::npos)
                request.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
        }
        std::size_t requestIndex = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The index is taken under the same lock as the append, so it belongs to this request
            // even when several arrive together.
            requestIndex = m_requests.size();
            m_requests.push_back(request);
        }
        sentOnThisConnection = 0;

        Reply reply;
        bool cut = false;
        if (!FindRoute(request.target, reply, cut))
            reply = Reply::Status(404, "<html><body>Not Found</body></html>");
        // Whatever way the answer ends, the request shows what went out.
        struct Recorder
        {
            LoopbackHttpServer& server;
            std::size_t index;
            int status = 0;
            // Runs on early returns and exceptions too. The status stays 0 if the answer ended
            // before one was chosen.
            ~Recorder() { server.Record(index, status, sentOnThisConnection); }
        } recorder{*this, requestIndex};
        // Answers sent by AnswerRanges end here, so the stall, cut and trickle settings below do
        // not apply to them.
        if (AnswerRanges(socket, reply, request.Header("range"), recorder.status))
            return;

        if (reply.stallBeforeHead && !WaitForRelease())
        {
            socket.close();
            return;
        }

        const std::string& body = reply.body;
        const std::size_t size = body.size() * reply.repeat;
        std::size_t start = 0;
        int status = reply.status;
        std::vector<std::pair<std::string, std::string>> headers = reply.headers;
        std::size_t rangeStart = 0;
        if (reply.honourRange && status == 200 && ParseRangeStart(request.Header("range"), rangeStart))
        {
            // For 100 bytes, "bytes=40-" gives 206 with "bytes 40-99/100" and a length of 60.
            // "bytes=100-" starts past the last byte and gives 416.
            if (rangeStart < size)
            {
                status = 206;
                headers.emplace_back("Content-Range", "bytes " + std::to_string(rangeStart) + "-" +
                                                          std::to_string(size - 1) + "/" + std::to_string(size));
                start = rangeStart;
            }
            else
            {
                status = 416;
                // Starting at the end makes the length 0, so no body follows a 416.
                start = size;
                if (!reply.rangeNotSatisfiableWithoutContentRange)
                    headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            }
        }
        const std::size_t length = size - start;

        // Codes outside POCO's table (tests send 600 or 99) get a reason of their own.
        const std::string reason =
            status >= 100 && status <= 511
                ? Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status))
                : std::string("Unknown");
        std::ostringstream response;
        response << "HTTP/1.1 " << status << ' ' << reason << "\r\n";
        for (const auto& header : headers)
            response << header.first << ": " << header.second << "\r\n";
        // A chunked answer carries no length. Otherwise a reply may announce a text of its own,
        // which need not match the bytes that are sent.
        if (reply.chunked)
            response << "Transfer-Encoding: chunked\r\n";
        else if (reply.sendContentLength)
            response << "Content-Length: "
                     << (reply.contentLength.empty() ? std::to_string(length) : reply.contentLength) << "\r\n";
        response << "Connection: close\r\n\r\n";
        const std::string headText = response.str();
        recorder.status = status;
        if (reply.trickleHead ? !Trickle(socket, headText, reply.trickleInterval)
                              : !SendAll(socket, headText.data(), headText.size()))
            return;

        // The number of bytes to send before the cut. Without a cut it is the full length, which
        // leaves nothing for the last SendBody.
        std::size_t first = length;
        if (cut)
            first = std::min(reply.cutAfter, length);
        // Limited to an unrepeated body because the slow part is taken directly from it with
        // substr. The first trickleBodyAfter bytes go out at full speed.
        if (reply.trickleBody && reply.repeat == 1)
        {
            const std::size_t quick = std::min(reply.trickleBodyAfter, length);
            if (!SendBody(socket, reply, body, start, start + quick) ||
                !Trickle(socket, body.substr(start + quick), reply.trickleInterval))
                return;
            first = length;
        }
        else if (!SendBody(socket, reply, body, start, start + first))
            return;
        if (cut)
        {
            switch (reply.cut)
            {
            case Reply::Cut::Close:
                socket.shutdownSend();
                socket.close();
                return;
            case Reply::Cut::Reset:
                // A linger time of 0 makes the close send a reset, so the client sees an error
                // instead of an orderly end.
                socket.setLinger(true, 0);
                socket.close();
                return;
            case Reply::Cut::Stall:
                // The connection stays open with part of the body sent. After a release the code
                // below sends the rest, so the client gets the complete answer.
                if (!WaitForRelease())
                {
                    socket.close();
                    return;
                }
                break;
            case Reply::Cut::None:
                break;
            }
        }
        if (!SendBody(socket, reply, body, start + first, size))
            return;
        // The closing chunk comes last; a closed or reset answer returns before it, and the client
        // can tell that the body is incomplete.
        if (reply.chunked && !SendAll(socket, "0\r\n\r\n", 5))
            return;
        socket.shutdownSend();
        socket.close();
    }
    catch (const Poco::Exception&)
    {
        // The client went away or the handshake failed; nothing to answer.
    }
}

} // namespace Velmora::Test
