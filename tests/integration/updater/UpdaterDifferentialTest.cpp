// The updater binary fetching only what the kept previous installer lacks: releases published
// with their chunk index by the publish tool, served by resources-server and by nginx (as it
// is, and limited to single ranges or to none). Whatever the seed, the index or the server, the
// product installed is exactly the release's; what crossed the wire is read from the server's
// own log.
#include "UpdaterRunFixture.h"

#include "NginxServer.h"
#include "RandomBytes.h"

#include <Poco/SHA2Engine.h>

#include <sys/stat.h>

#include <memory>
#include <regex>

namespace
{

using Velmora::Test::NginxServer;
using Velmora::Test::RandomBytes;

constexpr std::size_t ContentSize = 4 * 1024 * 1024;
const std::string InstallerName = "Product_2.0.zip";

// What release 1.0 installs.
std::string FirstContent()
{
    return RandomBytes(ContentSize, 1);
}

// Release 2.0: six places changed and one insertion, a few percent of the file.
std::string NextContent(std::string content, unsigned seed = 2)
{
    for (std::size_t at : {300000u, 900000u, 1500000u, 2100000u, 2900000u})
        content.replace(at, 500, RandomBytes(500, seed + static_cast<unsigned>(at)));
    content.insert(3500000, RandomBytes(3000, seed));
    return content;
}

enum class Host
{
    ResourcesServer,
    Nginx,
    // nginx answering one range per request: several ranges get the whole file.
    NginxSingleRanges,
    // nginx ignoring every Range header.
    NginxWithoutRanges,
};

enum class Seed
{
    None,
    PreviousRelease,
    OtherProduct,
    // The previous release with a byte changed every 2 KiB: no chunk of it is right.
    Corrupt,
    // The previous release with its chunk list kept beside it, as the update that installed it
    // leaves it.
    PreviousReleaseWithList,
    // The corrupt one beside the previous release's list: the list is not the seed's.
    CorruptWithStaleList,
    // The previous release beside a list of another size.
    PreviousReleaseWithListOfOtherSize,
};

enum class Index
{
    Published,
    // Bytes that are no index, described with their true size and SHA-256.
    Garbage,
    // A well-formed index of another file of the same size, whose chunks the seed holds: it lies.
    OfOtherContent,
    // The previous release's index.
    OfOtherSize,
    // The description's SHA-256 is not the index's.
    WrongSha256,
};

// Body bytes of the installer (not its index) that the server sent, from its log lines; with
// partialOnly only those of range answers (206).
std::int64_t InstallerBytesSent(const std::string& log, Host host, bool partialOnly = false)
{
    std::int64_t sent = 0;
    std::smatch match;
    for (const std::string& line : Lines(log))
    {
        if (line.find("GET /files/" + InstallerName + " ") == std::string::npos ||
            (partialOnly && line.find(" 206 ") == std::string::npos))
            continue;
        if (host != Host::ResourcesServer)
        {
            if (std::regex_search(line, match, std::regex(" sent=([0-9]+)$")))
                sent += std::stoll(match[1]);
        }
        else if (std::regex_search(line, match, std::regex("cut after ([0-9]+) bytes")))
            sent += std::stoll(match[1]);
        else if (std::regex_search(line, match, std::regex("\\([0-9]+ ranges, ([0-9]+) bytes of")))
            sent += std::stoll(match[1]);
        else if (std::regex_search(line, match, std::regex("\\(bytes ([0-9]+)-([0-9]+)/")))
            sent += std::stoll(match[2]) - std::stoll(match[1]) + 1;
        else if (std::regex_search(line, match, std::regex("-> 200 \\(([0-9]+) bytes\\)")))
            sent += std::stoll(match[1]);
    }
    return sent;
}

class UpdaterDifferentialTest : public UpdaterRunTest
{
protected:
    fs::path SeedPath() const { return directory / "cache" / "velmora" / "prod.seed"; }
    fs::path SeedListPath() const { return directory / "cache" / "velmora" / "prod.seed.chunks"; }

    void PlaceSeed(const std::string& bytes, const std::string& list = std::string())
    {
        fs::create_directories(SeedPath().parent_path());
        fs::permissions(SeedPath().parent_path(), fs::perms::owner_all);
        std::ofstream(SeedPath(), std::ios::binary) << bytes;
        if (!list.empty())
            std::ofstream(SeedListPath(), std::ios::binary) << list;
    }

    // Publishes bytes as version's installer into root (with the chunk index unless told not to).
    void PublishInto(const fs::path& root, const std::string& version, const std::string& bytes,
                     const std::string& baseUrl = std::string(), bool chunks = true)
    {
        const fs::path zip = directory / ("Product_" + version + ".zip");
        std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
        std::vector<std::string> arguments{"--root",    root.string(), "--sku",  "prod",
                                           "--version", version,       "--file", zip.string()};
        if (!baseUrl.empty())
            arguments.insert(arguments.end(), {"--base-url", baseUrl});
        if (!std::string(VELMORA_DEV_SIGNING_KEY).empty())
            arguments.insert(arguments.end(), {"--signing-key", VELMORA_DEV_SIGNING_KEY});
        if (!chunks)
            arguments.push_back("--no-chunks");
        ChildProcess publish;
        ASSERT_TRUE(publish.Start(VELMORA_PUBLISH_PATH, arguments));
        const ChildResult result = publish.Wait(runTimeoutSeconds);
        ASSERT_TRUE(result.finished && result.exitStatus == 0) << result.out << result.err;
    }

    // Replaces the published index with other bytes and describes them truly, or with a wrong
    // SHA-256.
    void ReplaceIndex(const fs::path& root, const std::string& bytes, bool trueSha256)
    {
        const fs::path index = root / "files" / (InstallerName + ".chunks");
        std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
        const fs::path description = root / "releases" / "prod.json";
        std::string text = ReadFile(description);
        const std::regex size("\"size\"\\s*:\\s*[0-9]+(\\s*,\\s*\"sha256\")");
        text = std::regex_replace(text, size, "\"size\": " + std::to_string(bytes.size()) + "$1");
        Poco::SHA2Engine engine;
        engine.update(bytes);
        const std::string sha = trueSha256 ? Poco::DigestEngine::digestToHex(engine.digest()) : std::string(64, 'a');
        text = std::regex_replace(text, std::regex("\"sha256\"\\s*:\\s*\"[0-9a-f]+\""), "\"sha256\": \"" + sha + "\"");
        std::ofstream(description, std::ios::binary | std::ios::trunc) << text;
    }

    // What nginx answers for the release query: the description publish wrote.
    static void ServeLatestFromNginx(const fs::path& root)
    {
        fs::create_directories(root / "api" / "resources" / "soft" / "prod" / "mac");
        std::ofstream(root / "api" / "resources" / "soft" / "prod" / "mac" / "latest")
            << "{\"resources\": [" << ReadFile(root / "releases" / "prod.json") << "]}\n";
    }

    void StartLogged(ChildProcess& updater, const std::string& url,
                     const std::map<std::string, std::string>& extra = {})
    {
        std::map<std::string, std::string> environment = Environment();
        environment["VELMORA_LOG"] = "download:info,update_manager:info";
        // Keeping seeds is what is tested here (the test runner turns it off).
        environment["VELMORA_NO_SEED"] = "";
        for (const auto& [name, value] : extra)
            environment[name] = value;
        EXPECT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", url}, environment));
    }

    ChildResult RunLogged(const std::string& url, const std::map<std::string, std::string>& extra = {})
    {
        ChildProcess updater;
        StartLogged(updater, url, extra);
        ChildResult result = updater.Wait(runTimeoutSeconds);
        EXPECT_TRUE(result.finished) << "the updater did not end";
        return result;
    }
};

enum class Sent
{
    // Far less than the installer.
    Little,
    // At least most of it.
    Whole,
    // Far less in range answers; a server that answers several ranges with the whole file
    // also pushes what the loopback's socket buffers hold before the updater drops that answer.
    LittleInRanges,
};

struct Case
{
    const char* name;
    Host host;
    Seed seed;
    Index index;
    // The first range answer breaks off: the next attempt goes on from what is on disk.
    bool interrupted;
    // How much of the installer crosses the wire.
    Sent sent;
    // A line the run logs; empty: no differential download was tried.
    const char* logged;
};

const Case Cases[] = {
    {"seed, resources-server", Host::ResourcesServer, Seed::PreviousRelease, Index::Published, false, Sent::Little,
     "bytes from the kept installer"},
    {"seed, nginx", Host::Nginx, Seed::PreviousRelease, Index::Published, false, Sent::Little,
     "bytes from the kept installer"},
    {"seed with its chunk list", Host::Nginx, Seed::PreviousReleaseWithList, Index::Published, false, Sent::Little,
     "Using the kept chunk list"},
    {"seed beside a list that is not its own", Host::Nginx, Seed::CorruptWithStaleList, Index::Published, false,
     Sent::Whole, "is not what its kept chunk list says"},
    {"seed beside a list of another size", Host::ResourcesServer, Seed::PreviousReleaseWithListOfOtherSize,
     Index::Published, false, Sent::Little, "is not used (it is for a file of"},
    {"no seed", Host::ResourcesServer, Seed::None, Index::Published, false, Sent::Whole, ""},
    {"seed of another product", Host::ResourcesServer, Seed::OtherProduct, Index::Published, false, Sent::Whole,
     "Download complete"},
    {"corrupt seed", Host::Nginx, Seed::Corrupt, Index::Published, false, Sent::Whole, "Download complete"},
    {"malformed index", Host::ResourcesServer, Seed::PreviousRelease, Index::Garbage, false, Sent::Whole,
     "given up (the chunk index does not start with its magic)"},
    {"lying index", Host::ResourcesServer, Seed::PreviousRelease, Index::OfOtherContent, false, Sent::Whole,
     "The file assembled from chunks failed its checks"},
    {"index of another size", Host::Nginx, Seed::PreviousRelease, Index::OfOtherSize, false, Sent::Whole,
     "given up (the chunk index is for a file of"},
    {"index not the one described", Host::ResourcesServer, Seed::PreviousRelease, Index::WrongSha256, false,
     Sent::Whole, "given up (the chunk index's SHA-256 is not the one described)"},
    {"single ranges only", Host::NginxSingleRanges, Seed::PreviousRelease, Index::Published, false,
     Sent::LittleInRanges, "one range per request from now"},
    {"ranges ignored", Host::NginxWithoutRanges, Seed::PreviousRelease, Index::Published, false, Sent::Whole,
     "given up (the server ignores range requests)"},
    {"interrupted and resumed", Host::ResourcesServer, Seed::PreviousRelease, Index::Published, true, Sent::Little,
     "Kept the first"},
};

TEST_F(UpdaterDifferentialTest, EveryServerSeedAndIndexInstallsExactlyTheRelease)
{
    const std::string first = StoredZip("readme.txt", FirstContent());
    const std::string nextContent = NextContent(FirstContent());
    const std::string next = StoredZip("readme.txt", nextContent);
    ASSERT_EQ(first.size() + 3000, next.size());

    for (const Case& c : Cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(working);
        fs::remove_all(directory / "cache");
        fs::remove_all(directory / "root");
        std::unique_ptr<NginxServer> nginx;
        fs::path root = directory / "root";
        std::string baseUrl;
        if (c.host != Host::ResourcesServer)
        {
            if (!NginxServer::Available())
            {
                std::cout << "nginx is not installed: " << c.name << " is not run\n";
                continue;
            }
            const char* limit = c.host == Host::NginxSingleRanges    ? "max_ranges 1;"
                                : c.host == Host::NginxWithoutRanges ? "max_ranges 0;"
                                                                     : "";
            nginx = std::make_unique<NginxServer>(limit);
            ASSERT_TRUE(nginx->IsRunning()) << nginx->ErrorLog();
            root = nginx->Root();
            baseUrl = nginx->Url("");
            while (!baseUrl.empty() && baseUrl.back() == '/')
                baseUrl.pop_back();
        }
        fs::create_directories(root / "releases");

        // What an index of another release looks like is what publish wrote for it.
        ASSERT_NO_FATAL_FAILURE(PublishInto(directory / "other-root", "1.0", first));
        const std::string previousIndex = ReadFile(directory / "other-root" / "files" / "Product_1.0.zip.chunks");
        // A file of the next release's size made mostly of the seed's chunks: its index sends
        // the seed's bytes where the release has others.
        ASSERT_NO_FATAL_FAILURE(PublishInto(directory / "other-root", "2.0",
                                            StoredZip("readme.txt", FirstContent() + RandomBytes(3000, 9))));
        const std::string lyingIndex = ReadFile(directory / "other-root" / "files" / (InstallerName + ".chunks"));
        fs::remove_all(directory / "other-root");
        std::string corrupt = first;
        for (std::size_t at = 100; at < corrupt.size(); at += 2048)
            corrupt[at] = static_cast<char>(~corrupt[at]);

        ASSERT_NO_FATAL_FAILURE(PublishInto(root, "2.0", next, baseUrl));
        switch (c.index)
        {
        case Index::Published:
            break;
        case Index::Garbage:
            ReplaceIndex(root, RandomBytes(5000, 4), true);
            break;
        case Index::OfOtherContent:
            ReplaceIndex(root, lyingIndex, true);
            break;
        case Index::OfOtherSize:
            ReplaceIndex(root, previousIndex, true);
            break;
        case Index::WrongSha256:
            ReplaceIndex(root, ReadFile(root / "files" / (InstallerName + ".chunks")), false);
            break;
        }
        switch (c.seed)
        {
        case Seed::None:
            break;
        case Seed::PreviousRelease:
            PlaceSeed(first);
            break;
        case Seed::OtherProduct:
            PlaceSeed(StoredZip("other.txt", RandomBytes(ContentSize, 5)));
            break;
        case Seed::Corrupt:
            PlaceSeed(corrupt);
            break;
        case Seed::PreviousReleaseWithList:
            PlaceSeed(first, previousIndex);
            break;
        case Seed::CorruptWithStaleList:
            PlaceSeed(corrupt, previousIndex);
            break;
        case Seed::PreviousReleaseWithListOfOtherSize:
            PlaceSeed(first, lyingIndex);
            break;
        }

        std::string url = baseUrl;
        if (nginx)
        {
            ServeLatestFromNginx(root);
        }
        else
        {
            std::vector<std::string> faults;
            // The index is the first file asked for and not cut; the first range answer is.
            if (c.interrupted)
                faults = {"--interrupt-downloads", "2", "--interrupt-after", "40000"};
            server.Kill();
            ASSERT_NO_FATAL_FAILURE(StartServer(faults));
            url = serverUrl;
        }

        const std::string publishedIndex = ReadFile(root / "files" / (InstallerName + ".chunks"));
        const ChildResult result = RunLogged(url);
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_TRUE(ReadFile(working / "readme.txt") == nextContent) << "the product is not release 2.0";
        if (*c.logged == '\0')
            EXPECT_EQ(result.out.find("Differential download"), std::string::npos) << result.out;
        else
            EXPECT_NE(result.out.find(c.logged), std::string::npos) << result.out;

        const std::string log = nginx ? nginx->AccessLog() : ServerLog();
        const std::int64_t sent = InstallerBytesSent(log, c.host);
        std::cout << c.name << ": " << sent << " of " << next.size() << " bytes sent\n";
        if (std::getenv("VELMORA_TEST_SHOW_LOGS"))
            std::cout << result.out << log;
        if (c.sent == Sent::Little)
            EXPECT_LT(sent, static_cast<std::int64_t>(next.size() / 4)) << log;
        else if (c.sent == Sent::Whole)
            EXPECT_GE(sent, static_cast<std::int64_t>(next.size() * 9 / 10)) << log;
        else
            EXPECT_LT(InstallerBytesSent(log, c.host, true), static_cast<std::int64_t>(next.size() / 4)) << log;
        // Whatever happened, the installed release is the next one's seed, with its index as
        // its chunk list unless that index was found wrong.
        EXPECT_TRUE(ReadFile(SeedPath()) == next) << "the seed is not release 2.0";
        if (c.index == Index::Published)
            EXPECT_TRUE(ReadFile(SeedListPath()) == publishedIndex) << "the seed's chunk list is not release 2.0's";
        else
            EXPECT_FALSE(fs::exists(SeedListPath()));
        server.Kill();
    }
}

TEST_F(UpdaterDifferentialTest, ARunKilledMidwayIsResumedByTheNextFromWhatItAssembled)
{
    if (!NginxServer::Available())
        GTEST_SKIP() << "nginx is not installed";
    const std::string first = StoredZip("readme.txt", FirstContent());
    const std::string nextContent = NextContent(FirstContent());
    const std::string next = StoredZip("readme.txt", nextContent);
    // Slow enough that the first run is still fetching ranges when it is killed.
    NginxServer nginx("limit_rate 32k;");
    ASSERT_TRUE(nginx.IsRunning()) << nginx.ErrorLog();
    std::string baseUrl = nginx.Url("");
    while (!baseUrl.empty() && baseUrl.back() == '/')
        baseUrl.pop_back();
    fs::create_directories(fs::path(nginx.Root()) / "releases");
    ASSERT_NO_FATAL_FAILURE(PublishInto(nginx.Root(), "2.0", next, baseUrl));
    ServeLatestFromNginx(nginx.Root());
    PlaceSeed(first);

    const fs::path partial = working / InstallerName;
    const auto sizeOnDisk = [&partial] {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(partial, error);
        return error ? 0 : size;
    };
    {
        ChildProcess killed;
        StartLogged(killed, baseUrl);
        // Blocks reach the disk a mebibyte at a time: past the first one, some ranges came.
        ASSERT_TRUE(WaitUntil([&] { return sizeOnDisk() >= 1024 * 1024; }, runTimeoutSeconds)) << killed.Output();
        killed.Kill();
    }
    const std::uintmax_t left = sizeOnDisk();
    ASSERT_LT(left, next.size()) << "the first run ended before it was killed";

    const ChildResult result = RunLogged(baseUrl);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_TRUE(ReadFile(working / "readme.txt") == nextContent) << "the product is not release 2.0";
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, std::regex("Differential download from byte ([0-9]+) of")))
        << result.out;
    EXPECT_GE(std::stoll(match[1]), 512 * 1024) << "the next run did not go on from what the first assembled";
    const std::int64_t sent = InstallerBytesSent(nginx.AccessLog(), Host::Nginx);
    EXPECT_LT(sent, static_cast<std::int64_t>(next.size() / 4)) << nginx.AccessLog();
}

TEST_F(UpdaterDifferentialTest, TheInstalledReleaseIsKeptAsTheSeedUntilKeepingIsTurnedOff)
{
    const std::string v1 = StoredZip("readme.txt", FirstContent());
    const std::string v2 = StoredZip("readme.txt", NextContent(FirstContent()));
    const std::string v3 = StoredZip("readme.txt", NextContent(NextContent(FirstContent()), 7));
    StartServer();

    ASSERT_NO_FATAL_FAILURE(PublishInto(directory / "root", "1.0", v1));
    ChildResult result = RunLogged(serverUrl);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(fs::exists(SeedPath())) << result.out;
    EXPECT_TRUE(ReadFile(SeedPath()) == v1);
    struct stat facts
    {
    };
    ASSERT_EQ(::stat(SeedPath().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(SeedPath().parent_path().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0700u);
    // A whole download fetches the release's index too, as the seed's chunk list.
    EXPECT_TRUE(ReadFile(SeedListPath()) == ReadFile(directory / "root" / "files" / "Product_1.0.zip.chunks"));

    // The next release is assembled from it, and replaces it.
    ASSERT_NO_FATAL_FAILURE(PublishInto(directory / "root", "2.0", v2));
    result = RunLogged(serverUrl);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("bytes from the kept installer"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Using the kept chunk list"), std::string::npos) << result.out;
    EXPECT_TRUE(ReadFile(SeedPath()) == v2);
    EXPECT_TRUE(ReadFile(SeedListPath()) == ReadFile(directory / "root" / "files" / "Product_2.0.zip.chunks"))
        << "the seed's chunk list is not release 2.0's index";
    ASSERT_EQ(::stat(SeedListPath().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
    // The replaced seed is unlinked by a process of its own, after the relaunch.
    EXPECT_TRUE(WaitUntil([this] { return !fs::exists(SeedPath().parent_path() / ".prod.seed.old"); }, 10));
    // Beside the seed and its chunk list only the installed version, which refuses going back.
    EXPECT_EQ(std::distance(fs::directory_iterator(SeedPath().parent_path()), fs::directory_iterator()), 3);
    EXPECT_EQ(ReadFile(SeedPath().parent_path() / "prod.installed"), "2.0\n");

    ASSERT_NO_FATAL_FAILURE(PublishInto(directory / "root", "3.0", v3));
    result = RunLogged(serverUrl, {{"VELMORA_NO_SEED", "1"}});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(ReadFile(working / "readme.txt"), NextContent(NextContent(FirstContent()), 7));
    EXPECT_TRUE(ReadFile(SeedPath()) == v2) << "the seed was replaced while keeping was off";
    EXPECT_TRUE(ReadFile(SeedListPath()) == ReadFile(directory / "root" / "files" / "Product_2.0.zip.chunks"));
}

} // namespace
