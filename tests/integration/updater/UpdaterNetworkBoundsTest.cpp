// The updater binary against servers that misbehave on purpose: answers that come a byte at a
// time, range answers that bring almost nothing or far too much or break off, certificates and
// redirects that must be refused. Every run ends, with the product installed or with one line
// on standard error that says why, and the server's own record shows what crossed the wire.
// Releases are published and signed with the publish tool and served by loopback servers of
// the test; the progress floor's window is shortened through its test-only variable.
#include "UpdaterRunFixture.h"

#include "LoopbackHttpServer.h"
#include "RandomBytes.h"
#include "TestCertificate.h"

#include <memory>
#include <regex>

namespace
{

using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::RandomBytes;
using Velmora::Test::ReceivedRequest;
using Velmora::Test::Reply;
using Velmora::Test::TestCertificate;

const std::string ResourcesRoute = "/api/resources/soft/prod/mac/latest";
const std::string InstallerName = "Product_2.0.zip";
const std::string InstallerRoute = "/files/" + InstallerName;
const std::string IndexRoute = InstallerRoute + ".chunks";
// The floor's window in these runs: each slow answer ends after about this long.
const std::string WindowMs = "4000";
constexpr std::size_t ContentSize = 4 * 1024 * 1024;

// Release 1.0's content, kept as the seed, and 2.0's: a few hundred bytes changed at many
// places, so a differential download asks for many ranges at once.
std::string FirstContent()
{
    return RandomBytes(ContentSize, 11);
}

std::string NextContent()
{
    std::string content = FirstContent();
    for (std::size_t at = 150000; at + 500 < content.size(); at += 400000)
        content.replace(at, 300, RandomBytes(300, static_cast<unsigned>(at)));
    return content;
}

enum class Fault
{
    SlowResourcesHead,
    SlowResourcesBody,
    SlowInstallerHead,
    SlowInstallerBody,
    OneByteRangeAnswers,
    WholeFileParts,
    CutMultipart,
    ExpiredCertificate,
    SelfSignedCertificate,
    CertificateForAnotherHost,
    RedirectToFtp,
    ResourcesRedirectLoop,
};

enum class Ending
{
    // Exit 0, the product relaunched as it was started, release 2.0 in place.
    Installed,
    // The product relaunched with "--disable-auto-update", nothing installed.
    Relaunched,
    // Exit status 1, no relaunch.
    NotStarted,
};

struct Case
{
    const char* name;
    Fault fault;
    Ending ending;
    // What standard error's line says (a regular expression; SERVER stands for the server's URL).
    const char* line;
    // What the log must hold; empty: nothing checked.
    const char* logged;
};

const Case Cases[] = {
    {"resources answer's head a byte at a time", Fault::SlowResourcesHead, Ending::NotStarted,
     "velmora-updater: no usable answer from SERVER/api/resources/soft/prod/mac/latest: the server did not send its "
     "whole answer within 4 s",
     ""},
    {"description body a byte at a time", Fault::SlowResourcesBody, Ending::NotStarted,
     "velmora-updater: no usable answer from SERVER/api/resources/soft/prod/mac/latest: the server did not send its "
     "whole answer within 4 s",
     ""},
    {"installer's head a byte at a time", Fault::SlowInstallerHead, Ending::Relaunched,
     "velmora-updater: the download of prod failed: the server sent less than 64 KiB in 4 s", ""},
    {"installer's body a byte at a time", Fault::SlowInstallerBody, Ending::Relaunched,
     "velmora-updater: the download of prod failed: the server sent less than 64 KiB in 4 s", ""},
    {"one new byte per range answer", Fault::OneByteRangeAnswers, Ending::Installed, "",
     "given up \\(the server's range answers bring too little"},
    {"every part the whole file", Fault::WholeFileParts, Ending::Installed, "",
     "Differential download of .* bytes read"},
    {"every multipart answer cut halfway", Fault::CutMultipart, Ending::Installed, "",
     "given up \\(a restart made no progress"},
    {"expired certificate", Fault::ExpiredCertificate, Ending::NotStarted,
     "velmora-updater: cannot reach SERVER/api/resources/soft/prod/mac/latest: the server's certificate has expired",
     ""},
    {"self-signed certificate", Fault::SelfSignedCertificate, Ending::NotStarted,
     "velmora-updater: cannot reach SERVER/api/resources/soft/prod/mac/latest: the server's certificate is "
     "self-signed and not trusted",
     ""},
    {"certificate for another host", Fault::CertificateForAnotherHost, Ending::NotStarted,
     "velmora-updater: cannot reach SERVER/api/resources/soft/prod/mac/latest: the server's certificate is not made "
     "out to 127\\.0\\.0\\.1",
     ""},
    {"installer redirected to ftp", Fault::RedirectToFtp, Ending::Relaunched,
     "velmora-updater: the download of prod failed: a redirect to ftp://127\\.0\\.0\\.1/Product_2\\.0\\.zip is "
     "refused: only http and https URLs are fetched",
     ""},
    {"resources answer redirected in a loop", Fault::ResourcesRedirectLoop, Ending::NotStarted,
     "velmora-updater: no usable answer from SERVER/api/resources/soft/prod/mac/latest: too many redirects \\(more "
     "than 5\\) from SERVER/api/resources/soft/prod/mac/latest",
     ""},
};

bool IsTls(Fault fault)
{
    return fault == Fault::ExpiredCertificate || fault == Fault::SelfSignedCertificate ||
           fault == Fault::CertificateForAnotherHost;
}

bool IsDifferential(Fault fault)
{
    return fault == Fault::OneByteRangeAnswers || fault == Fault::WholeFileParts || fault == Fault::CutMultipart;
}

// A range request the differential path sends ("bytes=A-B[,...]"), not the whole download's
// open-ended resume.
bool AsksClosedRanges(const ReceivedRequest& request)
{
    const std::string range = request.Header("range");
    return !range.empty() && range.back() != '-';
}

// The stand-in product records its arguments as the relaunch quoted them.
std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string Escaped(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Runs of the updater binary in folders of the test's own: its working folder, cache and the
// stand-in product's record.
class UpdaterNetworkBoundsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-bounds-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }

    void TearDown() override { fs::remove_all(directory); }

    fs::path Work() const { return directory / "work"; }
    fs::path Cache() const { return directory / "cache"; }
    fs::path Record() const { return directory / "record.txt"; }

    // Publishes bytes as release 2.0 with its chunk index, signed with the build's key; returns
    // the description the resources server answers with.
    std::string Publish(const std::string& bytes, const std::string& baseUrl)
    {
        const fs::path root = directory / "published";
        fs::remove_all(root);
        fs::create_directories(root / "releases");
        const fs::path zip = directory / InstallerName;
        std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
        std::vector<std::string> arguments{"--root", root.string(), "--sku",      "prod",       "--version",
                                           "2.0",    "--file",      zip.string(), "--base-url", baseUrl};
        if (!std::string(VELMORA_DEV_SIGNING_KEY).empty())
            arguments.insert(arguments.end(), {"--signing-key", VELMORA_DEV_SIGNING_KEY});
        ChildProcess publish;
        EXPECT_TRUE(publish.Start(VELMORA_PUBLISH_PATH, arguments));
        const ChildResult result = publish.Wait(runTimeoutSeconds);
        EXPECT_TRUE(result.finished && result.exitStatus == 0) << result.out << result.err;
        index = ReadFile(root / "files" / (InstallerName + ".chunks"));
        return "{\"resources\": [" + ReadFile(root / "releases" / "prod.json") + "]}\n";
    }

    void PlaceSeed(const std::string& bytes)
    {
        fs::create_directories(Cache() / "velmora");
        fs::permissions(Cache() / "velmora", fs::perms::owner_all);
        std::ofstream(Cache() / "velmora" / "prod.seed", std::ios::binary) << bytes;
    }

    ChildResult Run(const std::string& server, const std::map<std::string, std::string>& extra)
    {
        std::map<std::string, std::string> environment{
            {"VELMORA_WORKING_DIR", Work().string()},
            {"XDG_CACHE_HOME", Cache().string()},
            {"VELMORA_TEST_RECORD", Record().string()},
            {"VELMORA_SERVICE_DIR", (directory / "services").string()},
            {"VELMORA_HELPER_TOOLS_DIR", (directory / "helper-tools").string()},
            {"VELMORA_TOOL_DIR", VELMORA_BUNDLE_TOOLS_DIR},
            {"VELMORA_TEST_PROGRESS_WINDOW_MS", WindowMs},
            {"VELMORA_LOG", "download:info,web:error"},
            // Keeping seeds is part of what the differential rows need.
            {"VELMORA_NO_SEED", ""},
            {"SSL_CERT_FILE", ""},
        };
        for (const auto& [name, value] : extra)
            environment[name] = value;
        ChildProcess updater;
        EXPECT_TRUE(updater.Start(VELMORA_UPDATER_PATH,
                                  {"--product-sku", "prod", "--server", server, "--", VELMORA_TEST_PRODUCT_PATH, "x"},
                                  environment));
        ChildResult result = updater.Wait(runTimeoutSeconds);
        EXPECT_TRUE(result.finished) << "the updater did not end";
        if (!result.finished)
            updater.Kill();
        return result;
    }

    fs::path directory;
    std::string index;
};

TEST_F(UpdaterNetworkBoundsTest, EveryRunEndsInstalledOrWithItsReason)
{
    const std::string first = StoredZip("readme.txt", FirstContent());
    const std::string nextContent = NextContent();
    const std::string next = StoredZip("readme.txt", nextContent);

    for (const Case& c : Cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(Work());
        fs::remove_all(Cache());
        fs::remove(Record());

        std::unique_ptr<TestCertificate> certificate;
        std::unique_ptr<LoopbackHttpServer> resources;
        std::map<std::string, std::string> environment;
        if (IsTls(c.fault))
        {
            fs::create_directories(directory / "tls");
            certificate = std::make_unique<TestCertificate>(
                (directory / "tls").string(),
                c.fault == Fault::CertificateForAnotherHost ? "DNS:updates.example.com" : "IP:127.0.0.1",
                c.fault == Fault::ExpiredCertificate ? TestCertificate::Validity::Expired
                                                     : TestCertificate::Validity::Current);
            resources = std::make_unique<LoopbackHttpServer>(certificate->CertificatePath(), certificate->KeyPath());
            // Trusted, so that what is wrong is the date or the name; the self-signed one is not.
            if (c.fault != Fault::SelfSignedCertificate)
                environment["SSL_CERT_FILE"] = certificate->CertificatePath();
        }
        else
        {
            resources = std::make_unique<LoopbackHttpServer>();
        }
        LoopbackHttpServer files;

        // A small installer where the whole of it is to be fetched slowly, the large one otherwise.
        const bool differential = IsDifferential(c.fault);
        const std::string installer = differential ? next : StoredZip("readme.txt", Payload(3000));
        const std::string answer = Publish(installer, files.BaseUrl());
        if (differential)
            PlaceSeed(first);

        Reply description = Reply::Ok(answer);
        Reply file = Reply::Ok(installer);
        // One byte every 20 s: never silent long enough for a read's time-out.
        description.trickleInterval = std::chrono::seconds(20);
        file.trickleInterval = std::chrono::seconds(20);
        switch (c.fault)
        {
        case Fault::SlowResourcesHead:
            description.trickleHead = true;
            break;
        case Fault::SlowResourcesBody:
            description.trickleBody = true;
            description.trickleBodyAfter = 10;
            break;
        case Fault::SlowInstallerHead:
            file.trickleHead = true;
            break;
        case Fault::SlowInstallerBody:
            file.trickleBody = true;
            file.trickleBodyAfter = 100;
            break;
        case Fault::OneByteRangeAnswers:
            file.ranges = Reply::Ranges::OneBytePerAnswer;
            break;
        case Fault::WholeFileParts:
            file.ranges = Reply::Ranges::WholeFileParts;
            break;
        case Fault::CutMultipart:
            file.ranges = Reply::Ranges::CutMultipart;
            break;
        case Fault::RedirectToFtp:
            file = Reply::Status(302);
            file.headers = {{"Location", "ftp://127.0.0.1/" + InstallerName}};
            break;
        case Fault::ResourcesRedirectLoop:
            description = Reply::Status(302);
            description.headers = {{"Location", ResourcesRoute}};
            break;
        default:
            break;
        }
        resources->Serve(ResourcesRoute, description);
        files.Serve(InstallerRoute, file);
        files.Serve(IndexRoute, Reply::Ok(index));

        const ChildResult result = Run(resources->BaseUrl(), environment);
        if (std::getenv("VELMORA_TEST_SHOW_LOGS"))
            std::cout << result.out << result.err;

        // What is on disk and how the run ended.
        const bool installed = fs::exists(Work() / "readme.txt") &&
                               ReadFile(Work() / "readme.txt") == (differential ? nextContent : Payload(3000));
        switch (c.ending)
        {
        case Ending::Installed:
            EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
            EXPECT_TRUE(installed) << "release 2.0 is not in place";
            EXPECT_TRUE(fs::exists(Record())) << result.err;
            EXPECT_EQ(Lines(ReadFile(Record())),
                      (std::vector<std::string>{Quoted(VELMORA_TEST_PRODUCT_PATH), "\"x\""}));
            break;
        case Ending::Relaunched:
            EXPECT_FALSE(installed);
            EXPECT_TRUE(fs::exists(Record())) << result.err;
            EXPECT_EQ(Lines(ReadFile(Record())),
                      (std::vector<std::string>{Quoted(VELMORA_TEST_PRODUCT_PATH), "\"x\"", "--disable-auto-update"}));
            break;
        case Ending::NotStarted:
            EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
            EXPECT_FALSE(installed);
            EXPECT_FALSE(fs::exists(Record()));
            break;
        }
        if (*c.line != '\0')
        {
            const std::string expected =
                std::regex_replace(c.line, std::regex("SERVER"), Escaped(resources->BaseUrl()));
            EXPECT_TRUE(std::regex_search(result.err, std::regex("(^|\n)" + expected + "\n")))
                << "expected /" << expected << "/ on standard error:\n"
                << result.err;
        }
        else
        {
            EXPECT_EQ(result.err.find("velmora-updater:"), std::string::npos) << result.err;
        }
        if (*c.logged != '\0')
        {
            EXPECT_TRUE(std::regex_search(result.out, std::regex(c.logged))) << result.out;
        }

        // What the servers record: each slow answer was asked for once and never finished.
        const std::vector<ReceivedRequest> toResources = resources->Requests();
        const std::vector<ReceivedRequest> toFiles = files.Requests();
        const auto installerRequests = std::count_if(
            toFiles.begin(), toFiles.end(), [](const ReceivedRequest& r) { return r.target == InstallerRoute; });
        std::size_t rangeRequests = 0;
        std::size_t rangeBytesSent = 0;
        for (const ReceivedRequest& request : toFiles)
        {
            if (request.target == InstallerRoute && AsksClosedRanges(request))
            {
                ++rangeRequests;
                rangeBytesSent += request.bytesSent;
            }
        }
        switch (c.fault)
        {
        case Fault::SlowResourcesHead:
        case Fault::SlowResourcesBody:
            EXPECT_EQ(toResources.size(), 1u);
            EXPECT_LT(toResources.front().bytesSent, answer.size());
            EXPECT_TRUE(toFiles.empty());
            break;
        case Fault::SlowInstallerHead:
        case Fault::SlowInstallerBody:
            EXPECT_EQ(installerRequests, 1);
            break;
        case Fault::OneByteRangeAnswers:
            // Four short answers and one per eight ranges missing, then the whole download.
            EXPECT_LE(rangeRequests, 12u);
            EXPECT_GE(rangeRequests, 1u);
            break;
        case Fault::WholeFileParts: {
            // The first part brings every range asked for: the updater reads no further (the file's
            // size and one read ahead at most: one part of slack), though the server may have pushed what the
            // loopback's socket buffers hold besides.
            std::smatch read;
            EXPECT_TRUE(std::regex_search(result.out, read, std::regex(" ([0-9]+) bytes read,"))) << result.out;
            EXPECT_LE(read.empty() ? 0 : std::stoll(read[1]), static_cast<long long>(next.size() + 128 * 1024));
            EXPECT_LE(rangeRequests, 2u);
            EXPECT_LT(rangeBytesSent, 4 * next.size());
            break;
        }
        case Fault::CutMultipart:
            // Given up after the restart that got no further, then one whole download.
            EXPECT_LE(rangeRequests, 4u);
            EXPECT_GE(installerRequests - static_cast<long>(rangeRequests), 1);
            break;
        case Fault::RedirectToFtp:
            EXPECT_EQ(installerRequests, 1);
            break;
        case Fault::ResourcesRedirectLoop:
            EXPECT_EQ(toResources.size(), 6u);
            break;
        case Fault::ExpiredCertificate:
        case Fault::SelfSignedCertificate:
        case Fault::CertificateForAnotherHost:
            // The handshake failed: no request was read.
            EXPECT_TRUE(toResources.empty());
            EXPECT_TRUE(toFiles.empty());
            break;
        }
        std::cout << c.name << ": exit " << result.exitStatus << ", " << installerRequests << " installer requests ("
                  << rangeRequests << " for ranges, " << rangeBytesSent << " bytes sent in them)\n";
    }
}

} // namespace
