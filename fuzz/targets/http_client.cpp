// The HTTP client fed raw responses: a loopback peer (a thread with a socket on 127.0.0.1, an
// ephemeral port) answers every connection with the input's bytes and closes. The environment
// makes the peer the proxy for http and https too, so a Location naming any other host comes
// back to it and nothing leaves the machine.
//
// Input: one control byte, then for the downloader "<size> <md5>\n", then the response.
//   control & 0x80: the BackgroundDownloader fetches the file (a finished download has the
//                   size and checksum it claims);
//   otherwise:      HttpClient alone, resuming at (control & 0x7f) * 1000: only accepted
//                   codes succeed, and "complete" means all Content-Length bytes.
#include "FileUtilities.h"
#include "FuzzSupport.h"

#include "net/BackgroundDownloader.h"
#include "net/HttpClient.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using namespace Velmora::UpdateManager;
namespace fs = boost::filesystem;

namespace
{

class LoopbackPeer
{
public:
    LoopbackPeer() : m_socket(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        m_thread = std::thread([this] { Serve(); });
    }
    ~LoopbackPeer()
    {
        m_stop = true;
        m_socket.close();
        m_thread.join();
    }

    std::uint16_t Port() const { return m_socket.address().port(); }

    void SetResponse(const std::string& response)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_response = response;
    }

private:
    void Serve()
    {
        while (!m_stop)
        {
            try
            {
                // Polled so that the destructor's close is noticed.
                if (!m_socket.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ))
                    continue;
                Poco::Net::StreamSocket connection = m_socket.acceptConnection();
                Answer(connection);
            }
            catch (const Poco::Exception&)
            {
                // A client that went away, or the socket closed for the end.
            }
        }
    }

    void Answer(Poco::Net::StreamSocket& connection)
    {
        // Hang guard only: a request head arrives at once.
        connection.setReceiveTimeout(Poco::Timespan(5, 0));
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos)
        {
            const int count = connection.receiveBytes(buffer, sizeof buffer);
            if (count <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(count));
        }
        std::string response;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            response = m_response;
        }
        std::size_t sent = 0;
        while (sent < response.size())
            sent += static_cast<std::size_t>(
                connection.sendBytes(response.data() + sent, static_cast<int>(response.size() - sent)));
        connection.shutdownSend();
        // Reading to the client's close keeps our close from resetting what it has not read.
        while (connection.receiveBytes(buffer, sizeof buffer) > 0)
        {
        }
    }

    Poco::Net::ServerSocket m_socket;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_response;
    std::thread m_thread;
};

struct Setting
{
    VelmoraFuzz::PrivateDirectory directory;
    LoopbackPeer peer;
    std::string url;

    Setting()
    {
        // A peer that closes first must not end the process on the next write.
        std::signal(SIGPIPE, SIG_IGN);
        const std::string proxy = "http://127.0.0.1:" + std::to_string(peer.Port());
        ::setenv("http_proxy", proxy.c_str(), 1);
        ::setenv("https_proxy", proxy.c_str(), 1);
        ::unsetenv("HTTPS_PROXY");
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        url = proxy + "/files/installer.zip";
    }
};

bool Accepted(int code)
{
    return code == 200 || code == 201 || code == 202 || code == 206 || code == 416;
}

void RunClient(Setting& setting, std::int64_t offset, const std::string& response)
{
    HttpClient client;
    client.SetResumeOffset(offset);
    client.Request(setting.url, {});
    const bool success = client.IsSuccess();
    FUZZ_CHECK(!success || Accepted(client.GetStatusCode()), "only accepted codes succeed");

    std::string body;
    char buffer[65536];
    while (client.IsBodyPending())
    {
        const std::size_t count = client.ReadSome(buffer, sizeof buffer);
        body.append(buffer, count);
        FUZZ_CHECK(body.size() <= response.size(), "the body comes from the response");
    }
    // A refused answer's body was read for the log already.
    if (success)
        FUZZ_CHECK(static_cast<std::int64_t>(body.size()) == client.GetBytesRead(), "every byte read is counted");
    const std::int64_t length = client.GetContentLength();
    if (success && client.GetStatus() == TransferStatus::Complete && length >= 0 && client.GetStatusCode() != 416)
        FUZZ_CHECK(client.GetBytesRead() == length, "complete means all Content-Length bytes");
    if (length >= 0 && client.GetStatusCode() != 416)
        FUZZ_CHECK(client.GetBytesRead() <= length, "no byte past the Content-Length is read");
}

void RunDownloader(Setting& setting, const std::string& claim)
{
    BackgroundDownloader::Data data;
    data.url = setting.url;
    data.path = setting.directory.Path() + "/installer.zip";
    const std::size_t blank = claim.find(' ');
    data.checksum = blank == std::string::npos ? std::string() : claim.substr(blank + 1);
    data.size = std::strtoll(claim.c_str(), nullptr, 10);
    // The transfer of hostile answers is what is fuzzed: a required signature would end it
    // before the first request.
    data.requireSignature = false;
    boost::system::error_code ignored;
    fs::remove(data.path, ignored);

    BackgroundDownloader downloader;
    downloader.StartDownload(data, DownloadScope::SingleFile);
    // The peer closes after each answer, so the task ends at once; this is a hang guard.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    DownloadState state = downloader.GetState();
    while (state == DownloadState::Idle || state == DownloadState::Running)
    {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "a download from a closing peer ends");
        std::this_thread::yield();
        state = downloader.GetState();
    }
    downloader.StopDownload(StopMode::WaitUntilEnded);
    if (downloader.GetState() == DownloadState::Finished)
    {
        FUZZ_CHECK(fs::exists(data.path), "a finished download is on disk");
        const auto size = static_cast<std::int64_t>(fs::file_size(data.path));
        if (data.size > 0)
            FUZZ_CHECK(size == data.size, "a finished download has the size it claims");
        FUZZ_CHECK(size > 0, "a finished download is not empty");
        if (!data.checksum.empty())
            FUZZ_CHECK(Velmora::HexDigestOfFile(data.path, "MD5") == data.checksum,
                       "a finished download has its checksum");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setting setting;
    if (size < 1)
        return -1;
    const std::uint8_t control = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (control & 0x80)
    {
        const std::size_t end = rest.find('\n');
        if (end == std::string::npos || end > 64)
            return -1;
        const std::string claim = rest.substr(0, end);
        setting.peer.SetResponse(rest.substr(end + 1));
        RunDownloader(setting, claim);
    }
    else
    {
        setting.peer.SetResponse(rest);
        RunClient(setting, static_cast<std::int64_t>(control & 0x7f) * 1000, rest);
    }
    return 0;
}
