// The update manager against a loopback resources server: queries, matching answer entries
// to products, failures, and descriptions that change while a download runs.
#include "EngineTestHelpers.h"

#include "net/BackgroundDownloader.h"
#include "LoopbackHttpServer.h"
#include "ReleaseDescriptionBuilder.h"
#include "SigningTestHelpers.h"

#include <Poco/MD5Engine.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

using namespace EngineTest;
using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::ReleaseDescriptionBuilder;
using Velmora::Test::Reply;
using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;

ReleaseDescriptionBuilder Entry(const std::string& sku, const std::string& version, const std::string& permalink)
{
    return ReleaseDescriptionBuilder(sku).Set(Schema::Version, version).Set(Schema::Permalink, permalink);
}

std::string Answer(const std::vector<ReleaseDescriptionBuilder>& entries)
{
    return ReleaseDescriptionBuilder::Answer(entries);
}

// Turns a request target back into the plain path that Route builds. A separator encoded twice,
// "A%253BC", becomes "A%3BC" and then "A;C"; one encoded once is already "A;C" after the first
// pass and stays so.
std::string Decoded(const std::string& target)
{
    std::string decoded;
    Poco::URI::decode(target, decoded);
    // The client may encode twice; decoding again is harmless for these paths.
    std::string twice;
    // Poco's decode appends to its output argument, so the second pass needs an empty string of
    // its own.
    Poco::URI::decode(decoded, twice);
    return twice;
}

// Gives the digest as hexadecimal text, the form in which the test below puts it into the checksum
// field of a release.
std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Runs engine steps until the product leaves "download in progress"; the bound only catches hangs.
void StepUntilDownloadEnds(UpdateManager& manager, const ProductKey& key)
{
    for (int i = 0; i < 6000; ++i)
    {
        manager.Update();
        // The status is read right after the step, so a download that ends in this step returns
        // without another pause. At 10 ms a round, the loop gives up after about a minute.
        if (manager.GetProduct(key).installer.status.load() != ProductStatus::DownloadInProgress)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL returns from this helper only. The calling test records the failure and carries on with
    // its next line.
    FAIL() << "download did not end";
}

// The members are declared in the order they depend on each other: the manager is built from the
// server's URL and the work path. It is also destroyed first, while the server still exists.
class UpdateManagerQuery : public ::testing::Test
{
protected:
    UpdateManagerQuery() : work(temp / "work"), manager("", server.BaseUrl(), "mac", work) {}

    // Several products of one type share a request, with their skus joined by semicolons:
    // Route("soft", "A;C") gives "/api/resources/soft/A;C/mac/latest". The "mac" part must match
    // the platform given to the manager in the constructor.
    static std::string Route(const std::string& type, const std::string& skus)
    {
        return "/api/resources/" + type + "/" + skus + "/mac/latest";
    }

    TemporaryDirectory temp;
    std::string work;
    LoopbackHttpServer server;
    UpdateManager manager;
};

TEST_F(UpdateManagerQuery, OneQueryPerTypeInTypeOrderWithTheRequestHeaders)
{
    server.Serve(Route("soft", "A;C"), Reply::Ok(Answer({Entry("A", "1.0", "http://f.invalid/A.zip"),
                                                         Entry("C", "3.0", "http://f.invalid/C.zip")})));
    server.Serve(Route("firmware", "B"), Reply::Ok(Answer({Entry("B", "2.0", "http://f.invalid/B.bin")})));
    manager.SetRequestHeaders({{"X-Test-Affinity", "blue"}});

    ProductInfo notAsked = MakeInfo("D");
    notAsked.getResources = false;
    // The products come in as soft, firmware, soft, and are asked for in two requests: firmware
    // with B first, then soft with A and C together. D is of type soft as well, but must not
    // appear in that second request.
    manager.ProcessProductInfo({MakeInfo("A"), MakeInfo("B", "firmware"), MakeInfo("C"), notAsked});

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Decoded(requests[0].target), Route("firmware", "B"));
    EXPECT_EQ(Decoded(requests[1].target), Route("soft", "A;C"));
    for (const auto& request : requests)
        EXPECT_EQ(request.Header("x-test-affinity"), "blue");

    EXPECT_EQ(manager.GetProduct(ProductKey("A", "soft")).description.latestVersion, "1.0");
    EXPECT_EQ(manager.GetProduct(ProductKey("B", "firmware")).description.permalink, "http://f.invalid/B.bin");
    EXPECT_EQ(manager.GetProduct(ProductKey("C", "soft")).description.latestVersion, "3.0");
    // Merged into the table but not asked about.
    EXPECT_EQ(manager.GetProduct(ProductKey("D", "soft")).description.latestVersion, "");
}

TEST_F(UpdateManagerQuery, UnknownAndAnonymousEntriesAreSkipped)
{
    // Of the three entries only the last matches a product in the table. It comes after the two
    // that are skipped, so the test also shows that skipping does not end the processing of the
    // answer.
    server.Serve(Route("soft", "A"), Reply::Ok(Answer({ReleaseDescriptionBuilder::Empty().Set(Schema::Name, "nobody"),
                                                       Entry("ZZZ", "9.0", "http://f.invalid/Z.zip"),
                                                       Entry("A", "1.0", "http://f.invalid/A.zip")})));
    auto log = CaptureEngineLog();
    manager.ProcessSingleProduct(MakeInfo("A"));

    EXPECT_TRUE(log.Contains("Server gave an unknown sku/product_id: \n[LOG] ## sku = ZZZ\n[LOG] ## product_id = \n"))
        << log.Text();
    // The entry without any identity is skipped silently.
    const std::string text = log.Text();
    // The first and the last occurrence being the same means that the message was logged once.
    // That it was logged at all is checked above.
    EXPECT_EQ(text.find("unknown sku"), text.rfind("unknown sku"));
    EXPECT_THROW(manager.GetProduct(ProductKey("ZZZ", "soft")), std::out_of_range);
    EXPECT_EQ(manager.GetProduct(ProductKey("A", "soft")).installer.status.load(), ProductStatus::UpdateNeeded);
}

TEST_F(UpdateManagerQuery, ProductIdIsPreferredOverProductSku)
{
    // The entry names P2 as its sku and P1 as its product id, and both are products in the table.
    // The release must go to P1, whose record keeps "P2" as the server's sku, while P2 itself gets
    // no version.
    server.Serve(Route("soft", "P1;P2"),
                 Reply::Ok(Answer({Entry("P2", "5.0", "http://f.invalid/P.zip").Set(Schema::ProductId, "P1")})));
    manager.ProcessProductInfo({MakeInfo("P1"), MakeInfo("P2")});
    EXPECT_EQ(manager.GetProduct(ProductKey("P1", "soft")).description.latestVersion, "5.0");
    EXPECT_EQ(manager.GetProduct(ProductKey("P1", "soft")).description.serverSku, "P2");
    EXPECT_EQ(manager.GetProduct(ProductKey("P2", "soft")).description.latestVersion, "");
}

// The groups are asked in type order, so the failing firmware group comes before the good one and
// the failing tool group after it. A 404 and a body that is not JSON lead to the same message.
TEST_F(UpdateManagerQuery, FailedGroupIsLoggedAndTheNextGroupStillAsked)
{
    server.Serve(Route("firmware", "B"), Reply::Status(404, "not here"));
    server.Serve(Route("soft", "A"), Reply::Ok(Answer({Entry("A", "1.0", "http://f.invalid/A.zip")})));
    server.Serve(Route("tool", "T"), Reply::Ok("<html>not json</html>"));
    auto log = CaptureEngineLog();
    manager.ProcessProductInfo({MakeInfo("A"), MakeInfo("B", "firmware"), MakeInfo("T", "tool")});
    EXPECT_TRUE(
        log.Contains(" Could not get product information for B: invalid response (no response or invalid json format"));
    EXPECT_TRUE(
        log.Contains(" Could not get product information for T: invalid response (no response or invalid json format"));
    EXPECT_EQ(server.Requests().size(), 3u);
    EXPECT_EQ(manager.GetProduct(ProductKey("A", "soft")).description.latestVersion, "1.0");
}

TEST_F(UpdateManagerQuery, RejectedDescriptionIsAWarning)
{
    // No "version": the reader rejects the entry.
    server.Serve(Route("soft", "A"),
                 Reply::Ok(Answer({Entry("A", "1.0", "http://f.invalid/A.zip").Without(Schema::Version)})));
    auto log = CaptureEngineLog();
    manager.ProcessSingleProduct(MakeInfo("A"));
    EXPECT_TRUE(log.Contains(" Could not get product information for A: invalid description data"));
    // The product was put into the table before its entry was rejected, so the record exists but
    // has no release to compare with.
    EXPECT_EQ(manager.GetProduct(ProductKey("A", "soft")).installer.status.load(), ProductStatus::Unknown);
}

TEST(UpdateManagerUnreachable, ConnectionFailureStopsThePass)
{
    TemporaryDirectory temp;
    UpdateManager manager("", ClosedLoopbackUrl(), "mac", temp / "work");
    auto log = CaptureEngineLog();
    // Three types would make three requests. The message must appear once, which shows that the
    // first refused connection ends the pass, unlike a bad answer, after which the next group is
    // still asked.
    manager.ProcessProductInfo({MakeInfo("A"), MakeInfo("B", "firmware"), MakeInfo("C", "tool")});
    const std::string text = log.Text();
    const std::string line = " Could not connect to resources server.";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_EQ(text.find("invalid response"), std::string::npos);
    // Records stay, without descriptions.
    EXPECT_EQ(manager.GetProducts().size(), 3u);
}

TEST_F(UpdateManagerQuery, PermalinkChangeDuringADownloadWaitsForItsEnd)
{
    const std::string first(200000, 'a');
    Reply stalled = Reply::Ok(first);
    stalled.cut = Reply::Cut::Stall;
    // The server sends 16384 of the 200000 bytes and then holds the reply, which keeps the
    // download in progress until the test releases it.
    stalled.cutAfter = 16384;
    server.Serve("/files/Setup_1.0.zip", stalled);
    // Signed, and the newer release is not: the download keeps what it was started with.
    SigningTest::ReleaseKeyPair maker;
    manager.SetReleaseKeys(maker.Trusted());
    // Size, checksum and signature are all computed from the same bytes that the file route
    // serves, so the download can be confirmed once it is complete.
    server.Serve(
        Route("soft", "A"),
        Reply::Ok(Answer({Entry("A", "1.0", server.Url("/files/Setup_1.0.zip"))
                              .Set(Schema::Size, first.size())
                              .Set(Schema::Checksum, Md5(first))
                              .Set(Schema::Signature, maker.SignRelease("A", "1.0", "Setup_1.0.zip", first))})));
    const ProductKey key("A", "soft");
    EventRecorder events(manager);
    manager.ProcessSingleProduct(MakeInfo("A"));
    ASSERT_TRUE(manager.LaunchDownload(key, kRestartDownload));
    server.WaitForStall();
    ASSERT_EQ(server.StalledCount(), 1u);

    // The server publishes a newer release while the old one is still coming in.
    server.Serve(Route("soft", "A"), Reply::Ok(Answer({Entry("A", "1.1", server.Url("/files/Setup_1.1.zip"))})));
    // The refresh asks the server again and stores release 1.1 in the description, while the
    // installer fields keep the URL and path of the running 1.0 download. The two halves of the
    // record differ until the download ends.
    manager.RefreshProduct(key);
    // A reference, not a copy: the checks after the download read the same record again and see
    // what the engine has changed in it.
    const ProductData& record = manager.GetProduct(key);
    EXPECT_EQ(record.description.permalink, server.Url("/files/Setup_1.1.zip"));
    EXPECT_EQ(record.installer.installerUrl, server.Url("/files/Setup_1.0.zip"));
    EXPECT_EQ(record.installer.installerPath, work + "/Setup_1.0.zip");
    EXPECT_EQ(record.installer.status.load(), ProductStatus::DownloadInProgress);

    server.ReleaseStalls();
    StepUntilDownloadEnds(manager, key);
    // The finished download is confirmed, then the product follows the newer release.
    EXPECT_TRUE(fs::exists(work + "/Setup_1.0.zip.confirm"));
    EXPECT_EQ(record.installer.installerUrl, server.Url("/files/Setup_1.1.zip"));
    EXPECT_EQ(record.installer.installerPath, work + "/Setup_1.1.zip");
    // The installer now points to the 1.1 file, which has not been downloaded. The confirmed 1.0
    // file does not count for it.
    EXPECT_EQ(record.installer.status.load(), ProductStatus::UpdateNeeded);
}

// --- the query in steps: prepared and processed by the engine's thread, run on another ---------

// Runs the query on a thread of its own, as the updater's window does.
void RunElsewhere(const std::shared_ptr<ProductQuery>& query)
{
    // The thread holds its own shared pointer, so the query stays alive while it runs. Joining
    // before the return means the caller can read the answers without further locking.
    std::thread worker([query] { query->Run(); });
    worker.join();
}

TEST_F(UpdateManagerQuery, QueryInStepsLeavesTheEngineAloneUntilItsAnswersAreProcessed)
{
    server.Serve(Route("soft", "A;C"), Reply::Ok(Answer({Entry("A", "1.0", "http://f.invalid/A.zip"),
                                                         Entry("C", "3.0", "http://f.invalid/C.zip")})));
    server.Serve(Route("firmware", "B"), Reply::Ok(Answer({Entry("B", "2.0", "http://f.invalid/B.bin")})));
    manager.SetRequestHeaders({{"X-Test-Affinity", "blue"}});
    const std::vector<ProductInfo> products = {MakeInfo("A"), MakeInfo("B", "firmware"), MakeInfo("C")};

    // Preparing sends nothing and leaves the product table empty. The requests go out in Run, and
    // the table changes when the answers are processed.
    const std::shared_ptr<ProductQuery> query = manager.PrepareProductQuery(products);
    EXPECT_FALSE(query->IsDone());
    RunElsewhere(query);
    ASSERT_TRUE(query->IsDone());
    // Asked as in one call, and nothing of the engine changed yet.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Decoded(requests[0].target), Route("firmware", "B"));
    EXPECT_EQ(Decoded(requests[1].target), Route("soft", "A;C"));
    EXPECT_EQ(requests[1].Header("x-test-affinity"), "blue");
    EXPECT_TRUE(manager.GetProducts().empty());

    EventRecorder events(manager);
    // The query holds answers for A, B and C, but just A is processed here, so one record appears
    // and one event is sent. No new request is made, since the answers come from the query.
    manager.ProcessSingleProduct(MakeInfo("A"), *query);
    EXPECT_EQ(server.Requests().size(), 2u);
    // Only the product processed is in the table; the answer for C found no record.
    EXPECT_EQ(manager.GetProducts().size(), 1u);
    const ProductData& record = manager.GetProduct(ProductKey("A", "soft"));
    EXPECT_EQ(record.description.latestVersion, "1.0");
    EXPECT_EQ(record.installer.status.load(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(events.changed, std::vector<ProductKey>{ProductKey("A", "soft")});

    // The same query is processed a second time, now for all the products. Its answers are still
    // there, and the request count stays at two.
    manager.ProcessProductInfo(products, *query);
    EXPECT_EQ(manager.GetProduct(ProductKey("B", "firmware")).description.latestVersion, "2.0");
    EXPECT_EQ(manager.GetProduct(ProductKey("C", "soft")).description.latestVersion, "3.0");
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(UpdateManagerQuery, QueryInStepsWithoutTheServerAsksNothing)
{
    manager.SetQueryServer(false);
    const std::shared_ptr<ProductQuery> query = manager.PrepareProductQuery({MakeInfo("A")});
    // With the server switched off there are no groups, so Run has nothing to ask. Processing
    // still puts the product into the table, where it stays Unknown.
    EXPECT_TRUE(query->GetGroups().empty());
    RunElsewhere(query);
    manager.ProcessSingleProduct(MakeInfo("A"), *query);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(manager.GetProduct(ProductKey("A", "soft")).installer.status.load(), ProductStatus::Unknown);
}

TEST_F(UpdateManagerQuery, QueryInStepsKeepsTheFailuresOfTheOneCall)
{
    server.Serve(Route("firmware", "B"), Reply::Status(404, "not here"));
    server.Serve(Route("soft", "A"), Reply::Ok(Answer({Entry("A", "1.0", "http://f.invalid/A.zip")})));
    auto log = CaptureEngineLog();
    const std::vector<ProductInfo> products = {MakeInfo("A"), MakeInfo("B", "firmware")};
    const std::shared_ptr<ProductQuery> query = manager.PrepareProductQuery(products);
    RunElsewhere(query);
    manager.ProcessProductInfo(products, *query);
    EXPECT_TRUE(
        log.Contains(" Could not get product information for B: invalid response (no response or invalid json format"));
    EXPECT_EQ(manager.GetProduct(ProductKey("A", "soft")).description.latestVersion, "1.0");
    EXPECT_EQ(manager.GetProduct(ProductKey("B", "firmware")).description.latestVersion, "");

    UpdateManager unreachable("", ClosedLoopbackUrl(), "mac", temp / "other");
    const std::shared_ptr<ProductQuery> refused = unreachable.PrepareProductQuery(products);
    RunElsewhere(refused);
    // The message is in the log although the refused query was never processed, so it is Run that
    // writes it. Neither group counts as answered, including the second one.
    EXPECT_TRUE(log.Contains(" Could not connect to resources server."));
    EXPECT_FALSE(refused->GetGroups()[0].answered);
    EXPECT_FALSE(refused->GetGroups()[1].answered);
}

TEST_F(UpdateManagerQuery, AbortEndsAStalledQueryAndAsksNoFurtherGroup)
{
    // Firmware is asked before soft, so stalling this reply holds the query in its first group and
    // leaves the second one waiting.
    Reply stalled = Reply::Ok(Answer({Entry("B", "2.0", "http://f.invalid/B.bin")}));
    stalled.cut = Reply::Cut::Stall;
    server.Serve(Route("firmware", "B"), stalled);
    server.Serve(Route("soft", "A"), Reply::Ok(Answer({Entry("A", "1.0", "http://f.invalid/A.zip")})));
    const std::vector<ProductInfo> products = {MakeInfo("A"), MakeInfo("B", "firmware")};
    const std::shared_ptr<ProductQuery> query = manager.PrepareProductQuery(products);
    std::thread worker([query] { query->Run(); });
    // Waits until the request is hanging in the server. Without this, Abort could come before the
    // query had sent anything, and the request count below would not be one.
    server.WaitForStall();
    EXPECT_EQ(server.StalledCount(), 1u);

    query->Abort();
    // The bound only catches a query that ignores the abort (the client's time-out is 30 s).
    const bool ended = query->WaitUntilDone(std::chrono::seconds(20));
    // EXPECT rather than ASSERT, because leaving the test here would destroy a thread that has not
    // been joined, which ends the whole program. If the abort did not work, releasing the stalled
    // reply lets the join below return.
    EXPECT_TRUE(ended);
    if (!ended)
        server.ReleaseStalls();
    worker.join();
    EXPECT_TRUE(query->IsAborted());
    EXPECT_FALSE(query->GetGroups()[0].answered);
    EXPECT_FALSE(query->GetGroups()[1].answered);
    EXPECT_EQ(server.Requests().size(), 1u);

    // An aborted query can still be processed: the products enter the table, but without a
    // version, because no group was answered.
    manager.ProcessProductInfo(products, *query);
    EXPECT_EQ(manager.GetProduct(ProductKey("A", "soft")).description.latestVersion, "");
}

} // namespace
