/*
 * Runs HttpClient against a live httpbin server and checks redirects, resumed ranges, bodies of
 * unknown length, aborting, and the headers sent and received. One server process is shared by the
 * tests of a suite, while each test gets a fresh client and log. A test typically calls Fetch,
 * which sends the request and drains the body, and then asks the client for its status and the log
 * for its messages. Where httpbin is not installed the tests are skipped.
 */
#include "net/HttpClient.h"
#include "net/ResourcesQuery.h"

#include "LogCapture.h"
#include "NetworkPeers.h"
#include "ScopedEnvironment.h"

#include <Poco/URI.h>

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

// The client against httpbin (Debian's python3-httpbin under werkzeug), a server none of us
// wrote, started by the test on a free loopback port.
class HttpbinTest : public ::testing::Test
{
protected:
    // Runs once per suite, and each parameterized suite below counts as its own, so each of them
    // starts and stops a server through the same static pointer.
    static void SetUpTestSuite()
    {
        if (HttpBin::Available())
            httpbin = std::make_unique<HttpBin>();
    }

    static void TearDownTestSuite() { httpbin.reset(); }

    // Both macros return from SetUp and keep the test body from running, so the bodies may use
    // httpbin without testing the pointer.
    void SetUp() override
    {
        if (!HttpBin::Available())
            GTEST_SKIP() << "python3-httpbin is not installed";
        ASSERT_TRUE(httpbin->IsRunning()) << httpbin->Output();
    }

    // Reads until the client says that no body is pending, not until a read returns nothing. On
    // return the transfer has ended, and GetStatus gives its final result.
    std::string Fetch(const std::string& path)
    {
        client.Request(httpbin->Url(path), {});
        std::string body;
        std::vector<char> buffer(64 * 1024);
        while (client.IsBodyPending())
            body.append(buffer.data(), client.ReadSome(buffer.data(), buffer.size()));
        return body;
    }

    // Makes a text fit into a single query value: "/get?product_sku=A" becomes
    // "%2Fget%3Fproduct_sku%3DA". Without this the inner "?" and "&" would be read as part of the
    // outer query. A "%" is escaped too, so that "%20" reaches the server's decoder as "%2520" and
    // comes out as "%20" again.
    static std::string Escaped(const std::string& text)
    {
        std::string escaped;
        Poco::URI::encode(text, "/?&=:;\"'% ", escaped);
        return escaped;
    }

    // httpbin answers JSON; its spacing is the server's business.
    static boost::property_tree::ptree Json(const std::string& text)
    {
        boost::property_tree::ptree tree;
        std::istringstream in(text);
        boost::property_tree::read_json(in, tree);
        return tree;
    }

    static std::unique_ptr<HttpBin> httpbin;
    // Stands before client so that the variable is already set when the client is constructed and
    // is restored only after the client is gone.
    ScopedEnvironment noHttpProxy{"http_proxy", ""};
    LogCapture log;
    HttpClient client;
};

std::unique_ptr<HttpBin> HttpbinTest::httpbin;

// One redirect chain: name labels the test, path makes httpbin send the number of redirects at its
// end, and followed tells whether the client should reach the last page.
struct ChainCase
{
    const char* name;
    const char* path;
    bool followed;
};

class HttpbinRedirectChainTest : public HttpbinTest, public ::testing::WithParamInterface<ChainCase>
{
};

// The limit lies between the two groups of cases: /redirect/5 needs five redirects to arrive at
// /get, while /redirect/6 needs a sixth, which the client must refuse.
TEST_P(HttpbinRedirectChainTest, FiveHopsAreFollowedSixAreNot)
{
    const std::string body = Fetch(GetParam().path);
    if (GetParam().followed)
    {
        ASSERT_TRUE(client.IsSuccess()) << log.Text();
        EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
        EXPECT_EQ(client.GetFinalUrl(), httpbin->Url("/get"));
        // httpbin's /get reports the URL it was asked for, so this confirms the final address from
        // the server's side as well.
        EXPECT_EQ(Json(body).get<std::string>("url"), httpbin->Url("/get")) << body;
    }
    else
    {
        EXPECT_FALSE(client.IsSuccess());
        EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
        EXPECT_EQ(body, "");
        EXPECT_TRUE(log.Contains("Too many redirects")) << log.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, HttpbinRedirectChainTest,
                         ::testing::Values(ChainCase{"Mixed5", "/redirect/5", true},
                                           ChainCase{"Relative5", "/relative-redirect/5", true},
                                           ChainCase{"Absolute5", "/absolute-redirect/5", true},
                                           ChainCase{"MixedAbsolute5", "/redirect/5?absolute=true", true},
                                           ChainCase{"Mixed6", "/redirect/6", false},
                                           ChainCase{"Relative6", "/relative-redirect/6", false},
                                           ChainCase{"Absolute6", "/absolute-redirect/6", false}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

class HttpbinRedirectCodeTest : public HttpbinTest, public ::testing::WithParamInterface<int>
{
};

// /range/3000 answers with the alphabet repeated up to 3000 bytes, so size and first letters show
// that the body is the target's and not the redirect's own page.
TEST_P(HttpbinRedirectCodeTest, EachCodeLeadsToTheBytes)
{
    const std::string body =
        Fetch("/redirect-to?status_code=" + std::to_string(GetParam()) + "&url=" + Escaped("/range/3000"));
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    ASSERT_EQ(body.size(), 3000u);
    EXPECT_EQ(body.substr(0, 5), "abcde");
    EXPECT_TRUE(log.Contains("Redirect " + std::to_string(GetParam()) + " from ")) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Codes, HttpbinRedirectCodeTest, ::testing::Values(301, 302, 303, 307, 308));

TEST_F(HttpbinTest, RedirectToAnotherSchemeIsRefused)
{
    EXPECT_EQ(Fetch("/redirect-to?url=" + Escaped("ftp://127.0.0.1/Setup.dmg")), "");
    EXPECT_EQ(client.GetStatus(), TransferStatus::Failed);
    // The request names no status code, and httpbin then uses 302.
    EXPECT_TRUE(log.Contains("Redirect 302 to an unsupported scheme refused: ftp://127.0.0.1/Setup.dmg"));
}

// The offset has to survive the redirect: of 5000 bytes the first 1000 are left out, so 4000
// arrive with status 206, while the total still counts the whole file.
TEST_F(HttpbinTest, ResumeAfterARedirectGetsTheRest)
{
    client.SetResumeOffset(1000);
    const std::string body = Fetch("/redirect-to?status_code=307&url=" + Escaped("/range/5000"));
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    EXPECT_EQ(client.GetStatusCode(), 206);
    EXPECT_EQ(client.GetTotalSize(), 5000);
    ASSERT_EQ(body.size(), 4000u);
    // Byte n of the resource is letter n % 26. The first byte received is number 1000, and 1000 %
    // 26 = 12, so it must be 'm'; a body sent from the start would begin with 'a'.
    for (std::size_t i = 0; i < body.size(); ++i)
        ASSERT_EQ(body[i], static_cast<char>('a' + (1000 + i) % 26)) << i;
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

// An offset equal to the size means that nothing is left to fetch. The server calls that 416, but
// for a resumed download it counts as success.
TEST_F(HttpbinTest, RangeAtTheEndIsAnEmptySuccess)
{
    client.SetResumeOffset(5000);
    EXPECT_EQ(Fetch("/range/5000"), "");
    EXPECT_EQ(client.GetStatusCode(), 416);
    EXPECT_TRUE(client.IsSuccess()) << log.Text();
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

TEST_F(HttpbinTest, ChunkedStreamHasNoLengthAndEndsComplete)
{
    const std::string body = Fetch("/stream-bytes/50000?seed=3&chunk_size=777");
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    // A chunked answer announces no length, and -1 stands for unknown in both getters. The end of
    // the body then comes from the chunked framing alone.
    EXPECT_EQ(client.GetContentLength(), -1);
    EXPECT_EQ(client.GetTotalSize(), -1);
    EXPECT_EQ(body.size(), 50000u);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
}

TEST_F(HttpbinTest, SlowBodyArrivesWhole)
{
    EXPECT_EQ(Fetch("/drip?numbytes=8&duration=1"), "********");
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
}

TEST_F(HttpbinTest, AbortEndsASlowBody)
{
    client.Request(httpbin->Url("/drip?numbytes=60&duration=60"), {});
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    std::vector<char> buffer(64);
    // Makes sure that the body has begun, so the abort hits a transfer in progress. It also stands
    // before the thread is created: a fatal assertion while the thread is still joinable would end
    // the whole program.
    ASSERT_GT(client.ReadSome(buffer.data(), buffer.size()), 0u);
    std::thread aborter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.Abort();
    });
    const auto start = std::chrono::steady_clock::now();
    // Only Abort is called from the second thread; reading stays here. The loop ends once the
    // abort makes the client report no pending body.
    while (client.IsBodyPending())
        client.ReadSome(buffer.data(), buffer.size());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    aborter.join();
    // Generous; the body alone would take a minute.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // An abort has a status of its own, distinct from Failed and Complete.
    EXPECT_EQ(client.GetStatus(), TransferStatus::Interrupted);
}

TEST_F(HttpbinTest, ServerSeesTheUserAgent)
{
    const std::string agent = Json(Fetch("/user-agent")).get<std::string>("user-agent");
    // rfind with position 0 can match only at the beginning, which makes it a prefix test. The
    // ending checked next, " (Linux)", is 8 characters long.
    EXPECT_EQ(agent.rfind("VelmoraUpdater/", 0), 0u) << agent;
    EXPECT_EQ(agent.substr(agent.size() - 8), " (Linux)") << agent;
}

struct DispositionCase
{
    const char* name;
    const char* disposition;
    const char* extension;
};

class HttpbinDispositionTest : public HttpbinTest, public ::testing::WithParamInterface<DispositionCase>
{
};

// httpbin's /response-headers sends its query parameters back as response headers, which lets the
// test choose the Content-Disposition the client sees. The third case carries two names with
// different extensions: filename* gives .dmg and must win over the plain filename with .zip.
TEST_P(HttpbinDispositionTest, ExtensionComesFromTheName)
{
    Fetch("/response-headers?Content-Disposition=" + Escaped(GetParam().disposition));
    ASSERT_TRUE(client.IsSuccess()) << log.Text();
    EXPECT_EQ(client.GetExtension(), GetParam().extension);
}

INSTANTIATE_TEST_SUITE_P(Names, HttpbinDispositionTest,
                         ::testing::Values(DispositionCase{"QuotedWithASpace",
                                                           "attachment; filename=\"Product Installer.dmg\"", ".dmg"},
                                           DispositionCase{"MixedCaseName", "attachment; FileName=Setup.pkg", ".pkg"},
                                           DispositionCase{"ExtendedNameFirst",
                                                           "attachment; filename*=UTF-8''Product%20Setup.dmg; "
                                                           "filename=\"Product.zip\"",
                                                           ".dmg"}),
                         [](const ::testing::TestParamInfo<DispositionCase>& info) { return info.param.name; });

TEST_F(HttpbinTest, ResourcesQueryFollowsARedirectToJson)
{
    boost::property_tree::ptree result;
    ASSERT_TRUE(GetResources(client, httpbin->Url("/redirect-to?url=" + Escaped("/get?product_sku=A")), result, {}))
        << log.Text();
    // httpbin lists the query it received under args. Finding A there shows that the inner query
    // came through both the escaping and the redirect.
    EXPECT_EQ(result.get<std::string>("args.product_sku"), "A");
}

} // namespace
