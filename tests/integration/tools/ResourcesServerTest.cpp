/*
 * Tests the resources-server program from outside, as a child process answering real HTTP on the
 * loopback address. The fixture lays out a folder of release descriptions and files, the tests
 * start their own servers on it, and Get sends one request and copies the whole answer into a
 * Reply. Expected bodies are slices of the same generated payload the fixture wrote to disk, so
 * ranges, cuts and resumes are compared byte for byte. Two tests outside the fixture check
 * start-up output and refused arguments.
 */
#include "ToolProcess.h"

#include "ReleaseDescriptionBuilder.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>

namespace
{

// Header names are matched with their exact case here, unlike in Poco's own collection, and of a
// repeated header the last value stays.
struct Reply
{
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

// Opens a new connection for each call, so nothing carries over from one request to the next. The
// target goes out as given, without encoding, so callers can send escapes such as %2F or a broken
// %zz.
Reply Get(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers = {},
          const std::string& method = Poco::Net::HTTPRequest::HTTP_GET)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers)
        request.set(name, value);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    for (const auto& [name, value] : response)
        reply.headers[name] = value;
    // Reads to the end of the body; one cut short of its Content-Length comes back as the bytes
    // that did arrive, which the interruption test counts on.
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

Poco::JSON::Array::Ptr Resources(const Reply& reply)
{
    Poco::JSON::Parser parser;
    auto document = parser.parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    return document->getArray("resources");
}

std::string Description(const std::string& sku, const std::string& file)
{
    using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;
    // The server puts its own address in place of {{SERVER}}, as the port is not known when the
    // file is written. Size and checksum are filler: they do not match the 100000 bytes stored as
    // Alpha_2.0.zip, and nothing here compares them.
    return Velmora::Test::ReleaseDescriptionBuilder(sku)
               .Set(Schema::Name, "Product " + sku)
               .Set(Schema::Version, "2.0")
               .Set(Schema::Permalink, "{{SERVER}}/files/" + file)
               .Set(Schema::Size, 10)
               .Set(Schema::Checksum, "0123456789abcdef0123456789abcdef")
               .Json() +
           "\n";
}

// 100000 bytes that differ from position to position, so a wrong offset shows.
std::string Payload()
{
    std::string data(100000, '\0');
    // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 but
    // byte 256 is (1792 + 1) & 0xff = 1.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

class ResourcesServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteIn(root, "releases/alpha.json", Description("alpha", "Alpha_2.0.zip"));
        WriteIn(root, "releases/beta.json", Description("beta", "Beta_2.0.dmg"));
        WriteIn(root, "files/Alpha_2.0.zip", payload);
        WriteIn(root, "secret.txt", "not for download");
    }

    TempDir root;
    const std::string payload = Payload();
};

TEST_F(ResourcesServerTest, AnswersOneSkuWithItsOwnAddressInThePermalink)
{
    ServerUnderTest server(root.Path());
    // The port stays 0 when the server did not announce itself, so the test ends here instead of
    // sending requests nowhere.
    ASSERT_NE(server.port, 0);

    const Reply reply = Get(server.port, "/api/resources/soft/alpha/mac/latest");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("Content-Type"), "application/json");
    auto resources = Resources(reply);
    ASSERT_EQ(resources->size(), 1u);
    auto alpha = resources->getObject(0);
    EXPECT_EQ(alpha->getValue<std::string>("product_sku"), "alpha");
    EXPECT_EQ(alpha->getValue<std::string>("version"), "2.0");
    EXPECT_EQ(alpha->getValue<std::string>("permalink"), server.baseUrl + "/files/Alpha_2.0.zip");
    EXPECT_EQ(reply.body.find("{{SERVER}}"), std::string::npos);
}

TEST_F(ResourcesServerTest, AnswersSeveralSkusInRequestOrderAndSkipsUnknownOnes)
{
    WriteIn(root, "releases/broken.json", "{ this is not json");
    ServerUnderTest server(root.Path());
    ASSERT_NE(server.port, 0);

    struct Case
    {
        std::string skus;
        std::vector<std::string> expected;
    };
    // %3B is an encoded semicolon and %2F a slash. A SKU named twice is answered once, and ones
    // without a usable description drop out without disturbing the order of the rest.
    const std::vector<Case> cases = {
        {"beta%3Balpha", {"beta", "alpha"}}, // ";" as the updater sends it
        {"alpha,beta", {"alpha", "beta"}},
        {"alpha%3Bnobody%3Bbeta", {"alpha", "beta"}},
        {"alpha%3Balpha", {"alpha"}},
        {"broken%3Bbeta", {"beta"}}, // a broken file hides nothing else
        {"nobody", {}},
        {"..%2Fsecret", {}}, // no way out of the releases folder
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.skus);
        const Reply reply = Get(server.port, "/api/resources/soft/" + c.skus + "/mac/latest");
        ASSERT_EQ(reply.status, 200);
        auto resources = Resources(reply);
        ASSERT_EQ(resources->size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(resources->getObject(static_cast<unsigned>(i))->getValue<std::string>("product_sku"),
                      c.expected[i]);
    }
}

TEST_F(ResourcesServerTest, RefusesOtherPathsAndMethods)
{
    ServerUnderTest server(root.Path());
    ASSERT_NE(server.port, 0);

    struct Case
    {
        std::string method;
        std::string target;
        int status;
    };
    // Two escapes would lead out of files once decoded: ..%2Fsecret.txt becomes ../secret.txt and
    // %2E%2E becomes .. itself. %zz is no valid escape, hence 400 instead of 404, and the POST
    // names a file that exists, so its 405 comes from the method.
    const std::vector<Case> cases = {
        {"GET", "/api/resources/soft/alpha/win/latest", 404},
        {"GET", "/api/resources/soft/alpha/mac/all", 404},
        {"GET", "/api/resources/soft/alpha/mac", 404},
        {"GET", "/files/Missing.zip", 404},
        {"GET", "/files/..%2Fsecret.txt", 404},
        {"GET", "/files/%2E%2E", 404},
        {"GET", "/secret.txt", 404},
        {"GET", "/files/bad%zz", 400},
        {"POST", "/files/Alpha_2.0.zip", 405},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.method + " " + c.target);
        const Reply reply = Get(server.port, c.target, {}, c.method);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body.find("not for download"), std::string::npos);
    }
}

TEST_F(ResourcesServerTest, ServesFilesWithRanges)
{
    ServerUnderTest server(root.Path());
    ASSERT_NE(server.port, 0);

    struct Case
    {
        std::string range; // empty: no Range header
        int status;
        std::string contentRange;
        size_t first;
        size_t length;
    };
    // Positions are inclusive and run to 99999. An open end gives 100000 - 67232 = 32768 bytes, an
    // end past the file is pulled back to 99999, and -16 means the last 16 bytes, from 99984. A
    // start of 100000 is already past the end. The overlapping pair asks for 100000 + 11 bytes, so
    // the plain file is sent.
    const std::vector<Case> cases = {
        {"", 200, "", 0, 100000},
        {"bytes=67232-", 206, "bytes 67232-99999/100000", 67232, 32768},
        {"bytes=0-", 206, "bytes 0-99999/100000", 0, 100000},
        {"bytes=10-19", 206, "bytes 10-19/100000", 10, 10},
        {"bytes=99990-200000", 206, "bytes 99990-99999/100000", 99990, 10},
        {"bytes=-16", 206, "bytes 99984-99999/100000", 99984, 16},
        {"bytes=99999-", 206, "bytes 99999-99999/100000", 99999, 1},
        {"bytes=100000-", 416, "bytes */100000", 0, 0},
        {"bytes=5000000-", 416, "bytes */100000", 0, 0},
        {"bytes=20-10", 200, "", 0, 100000},                  // malformed ranges are ignored
        {"bytes=0-1,200000-", 206, "bytes 0-1/100000", 0, 2}, // one range left: no multipart
        {"bytes=0-99999,10-20", 200, "", 0, 100000},          // more than the file
        {"bytes=0-1,", 200, "", 0, 100000},
        {"pages=1-", 200, "", 0, 100000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.range);
        std::map<std::string, std::string> headers;
        if (!c.range.empty())
            headers["Range"] = c.range;
        const Reply reply = Get(server.port, "/files/Alpha_2.0.zip", headers);
        EXPECT_EQ(reply.status, c.status);
        ASSERT_TRUE(reply.Has("Content-Length"));
        EXPECT_EQ(reply.headers.at("Content-Length"), std::to_string(c.length));
        if (c.contentRange.empty())
            EXPECT_FALSE(reply.Has("Content-Range"));
        else
            EXPECT_EQ(reply.headers.at("Content-Range"), c.contentRange);
        EXPECT_EQ(reply.body, payload.substr(c.first, c.length));
    }

    const Reply head = Get(server.port, "/files/Alpha_2.0.zip", {{"Range", "bytes=100-"}}, "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.headers.at("Content-Length"), "99900");
    EXPECT_TRUE(head.body.empty());
}

TEST_F(ResourcesServerTest, ServesSeveralRangesAsMultipartByteranges)
{
    ServerUnderTest server(root.Path());
    ASSERT_NE(server.port, 0);
    // Out of order, with a space after one comma and an open end: the parts must come in the order
    // asked for, not sorted.
    const Reply reply = Get(server.port, "/files/Alpha_2.0.zip", {{"Range", "bytes=5-6, 0-1,99998-"}});
    EXPECT_EQ(reply.status, 206);
    EXPECT_FALSE(reply.Has("Content-Range"));
    ASSERT_TRUE(reply.Has("Content-Type"));
    const std::string type = reply.headers.at("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    std::string expected;
    for (const auto& [first, last] : std::vector<std::pair<int, int>>{{5, 6}, {0, 1}, {99998, 99999}})
    {
        // Each part opens with its own line break, the first one included. The last position is
        // inclusive, so 5-6 takes 6 - 5 + 1 = 2 bytes.
        expected += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                    std::to_string(first) + "-" + std::to_string(last) + "/100000\r\n\r\n" +
                    payload.substr(first, last - first + 1);
    }
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(reply.body, expected);
    EXPECT_EQ(reply.headers.at("Content-Length"), std::to_string(expected.size()));
    // A boundary found inside the data would make a reader end a part too early.
    EXPECT_EQ(payload.find(boundary), std::string::npos);

    const Reply none = Get(server.port, "/files/Alpha_2.0.zip", {{"Range", "bytes=100000-,200000-"}});
    EXPECT_EQ(none.status, 416);
    EXPECT_EQ(none.headers.at("Content-Range"), "bytes */100000");
}

TEST_F(ResourcesServerTest, CutsTheFirstDownloadsWhenAskedTo)
{
    // The first two file downloads break off after 4096 body bytes each; the third runs to its
    // end.
    ServerUnderTest server(root.Path(), {"--interrupt-downloads", "2", "--interrupt-after", "4096"});
    ASSERT_NE(server.port, 0);

    // Queries do not count as downloads.
    EXPECT_EQ(Get(server.port, "/api/resources/soft/alpha/mac/latest").status, 200);

    const Reply first = Get(server.port, "/files/Alpha_2.0.zip");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.headers.at("Content-Length"), "100000");
    EXPECT_EQ(first.body, payload.substr(0, 4096));

    const Reply second = Get(server.port, "/files/Alpha_2.0.zip", {{"Range", "bytes=4096-"}});
    EXPECT_EQ(second.status, 206);
    // 100000 - 4096 = 95904 bytes are promised, but only bytes 4096 to 8191 arrive, so the next
    // request resumes at 8192.
    EXPECT_EQ(second.headers.at("Content-Length"), "95904");
    EXPECT_EQ(second.body, payload.substr(4096, 4096));

    const Reply third = Get(server.port, "/files/Alpha_2.0.zip", {{"Range", "bytes=8192-"}});
    EXPECT_EQ(third.status, 206);
    EXPECT_EQ(third.body, payload.substr(8192));
}

TEST_F(ResourcesServerTest, AStalledClientDoesNotBlockOthers)
{
    ServerUnderTest server(root.Path());
    ASSERT_NE(server.port, 0);

    Poco::Net::StreamSocket stalled(Poco::Net::SocketAddress("127.0.0.1", server.port));
    // The empty line that ends the headers is left out, so the server goes on waiting for the rest
    // of this request.
    const std::string partial = "GET /files/Alpha_2.0.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    stalled.sendBytes(partial.data(), static_cast<int>(partial.size()));

    // A server handling one connection at a time would leave this call waiting until its 60-second
    // timeout throws.
    const Reply reply = Get(server.port, "/files/Alpha_2.0.zip");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), payload.size());
}

TEST_F(ResourcesServerTest, StopsCleanlyOnSignals)
{
    for (int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        ServerUnderTest server(root.Path());
        ASSERT_NE(server.port, 0);
        // An idle keep-alive connection must not keep the server alive.
        Poco::Net::StreamSocket idle(Poco::Net::SocketAddress("127.0.0.1", server.port));
        // Stop returns -1 for a process killed by the signal itself, so 0 shows that the server
        // caught it and exited on its own.
        EXPECT_EQ(server.process.Stop(signal), 0);
    }
}

TEST(ResourcesServerStartTest, PrintsOnlyTheListeningLineOnStandardOutput)
{
    TempDir root;
    ServerUnderTest server(root.Path());
    ASSERT_NE(server.port, 0);
    EXPECT_EQ(server.baseUrl, "http://127.0.0.1:" + std::to_string(server.port));
    EXPECT_EQ(server.process.Stop(SIGTERM), 0);
    // Comes after Stop, because ReadRest blocks until the output is closed. The constructor
    // already took the listening line, so anything found here is extra.
    EXPECT_EQ(server.process.ReadRest(), "");
}

TEST(ResourcesServerStartTest, FailsOnBadArguments)
{
    TempDir root;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--root"},
        {"--root", root.Path() + "/missing"},
        {"--root", root.Path(), "--port", "70000"},
        {"--root", root.Path(), "--interrupt-downloads", "many"},
        {"--root", root.Path(), "--colour", "blue"},
    };
    for (const auto& args : cases)
    {
        ToolProcess process(RESOURCES_SERVER_PATH, args);
        // Waiting first keeps a server that starts despite its arguments from blocking ReadRest:
        // Wait kills it after its deadline.
        EXPECT_NE(process.Wait(), 0);
        EXPECT_EQ(process.ReadRest(), "");
    }
}

} // namespace
