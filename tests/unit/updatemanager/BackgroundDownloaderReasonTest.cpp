/*
 * Makes downloads fail in different ways against the loopback server and compares both the end
 * state and the exact text of the failure reason. A case supplies the server's reply, an optional
 * change to the request and a reason template, which Expand fills in from the request as it was
 * finally made. After the failure the same downloader fetches a good file, which shows that a new
 * start clears the reason. The unreachable server has its own test, since there is no reply to
 * configure.
 */
#include "BackgroundDownloaderFixture.h"

#include <boost/filesystem.hpp>

#include <functional>

namespace
{

using namespace DownloaderTest;

// Every way a transfer can fail leaves a reason a user can read, and the reason is the failure's.
struct ReasonCase
{
    const char* name;
    // Built from the fixture's body when the test runs, so a case can serve that body whole,
    // shortened, extended or cut.
    std::function<Reply(const std::string& body)> reply;
    // Changes the request before it is made (nullptr: as DataFor makes it).
    std::function<void(BackgroundDownloader::Data&)> adjust;
    DownloadState state;
    // The reason, with {url} and {path} standing for the request's.
    std::string reason;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReasonCase.
void PrintTo(const ReasonCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string Expand(std::string text, const BackgroundDownloader::Data& data)
{
    // Only the first pair spells out its type; the list's element type is deduced from it and the
    // other two convert to it.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{url}", data.url},
                                      {"{path}", data.path},
                                      {"{name}", boost::filesystem::path(data.path).filename().string()}})
    {
        // The search goes on behind the inserted value, so a value that itself contains the
        // placeholder cannot make this loop endless.
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    }
    return text;
}

class BackgroundDownloaderReasonTest : public BackgroundDownloaderTest, public ::testing::WithParamInterface<ReasonCase>
{
};

TEST_P(BackgroundDownloaderReasonTest, FailureSaysWhy)
{
    const ReasonCase& c = GetParam();
    server.Serve("/f.bin", c.reply(body));
    auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    if (c.adjust)
        c.adjust(data);
    // Download stops the downloader before it returns, so the reason read next has to outlive that
    // stop.
    EXPECT_EQ(Download(data), c.state);
    EXPECT_EQ(downloader.GetFailureReason(), Expand(c.reason, data));

    // A new start forgets the reason of the last one.
    server.Serve("/f.bin", Reply::Ok(body));
    // Built afresh to undo what adjust changed, such as a wrong checksum or a required signature.
    data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    // Clears what the failed transfer left, so the next one neither resumes from it nor meets the
    // empty folder of DestinationIsAFolder. Removing a path that does not exist is no error here.
    boost::filesystem::remove(data.path);
    EXPECT_EQ(Download(data), DownloadState::Finished);
    EXPECT_EQ(downloader.GetFailureReason(), "");
}

Reply Cut(std::string body, Reply::Cut cut, std::size_t after)
{
    Reply reply = Reply::Ok(std::move(body));
    reply.cut = cut;
    reply.cutAfter = after;
    return reply;
}

// Shorter and Longer also have a wrong MD5, yet the reason they expect is the size: the more
// telling failure has to win.
INSTANTIATE_TEST_SUITE_P(
    Failures, BackgroundDownloaderReasonTest,
    ::testing::Values(
        ReasonCase{"NotFound", [](const std::string&) { return Reply::Status(404, "gone"); }, nullptr,
                   DownloadState::Error, "{url} answered 404 Not Found"},
        ReasonCase{"BadChecksum", [](const std::string& body) { return Reply::Ok(body); },
                   [](BackgroundDownloader::Data& data) { data.checksum = Md5Hex("another file"); },
                   DownloadState::Error, "bad checksum for {path}"},
        ReasonCase{"Shorter", [](const std::string& body) { return Reply::Ok(body.substr(0, 1000)); }, nullptr,
                   DownloadState::Error, "the size of {path} is 1000 bytes while 150000 are expected"},
        ReasonCase{"Longer", [](const std::string& body) { return Reply::Ok(body + "more"); }, nullptr,
                   DownloadState::Error, "the server sends more than the published 150000 bytes of {path}"},
        ReasonCase{"ConnectionBroke", [](const std::string& body) { return Cut(body, Reply::Cut::Close, 100000); },
                   nullptr, DownloadState::Resumable, "the connection broke before all of {url} arrived"},
        ReasonCase{"UnsignedWhereSignaturesAreRequired", [](const std::string& body) { return Reply::Ok(body); },
                   [](BackgroundDownloader::Data& data) { data.requireSignature = true; }, DownloadState::Error,
                   "no signature was published for {name}: this updater installs only releases its maker signed"},
        ReasonCase{"MalformedSignature", [](const std::string& body) { return Reply::Ok(body); },
                   [](BackgroundDownloader::Data& data) { data.signature = "not base64!"; }, DownloadState::Error,
                   "the published signature of {name} is malformed: it is not a statement and a signature joined "
                   "by a dot"},
        ReasonCase{"DestinationIsAFolder", [](const std::string& body) { return Reply::Ok(body); },
                   [](BackgroundDownloader::Data& data) { boost::filesystem::create_directory(data.path); },
                   DownloadState::Error, "cannot download to {path}: not a regular file"}),
    [](const ::testing::TestParamInfo<ReasonCase>& info) { return info.param.name; });

TEST_F(BackgroundDownloaderTest, UnreachableServerSaysWhichAndWhy)
{
    // The request is prepared while the server still runs, because its URL comes from the server.
    const auto data = DataFor("/f.bin", "f.bin");
    server.Stop();
    EXPECT_EQ(Download(data), DownloadState::Resumable);
    EXPECT_EQ(downloader.GetFailureReason(), "cannot reach " + data.url + ": Connection refused");
}

} // namespace
