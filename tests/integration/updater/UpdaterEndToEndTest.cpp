// The updater binary against the reference resources server on 127.0.0.1, inside a private
// X server: command line, start failures, complete and failed updates, restarts after
// interruptions, a failed install and the "Quit" button.
#include "XvfbSession.h"

#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using Velmora::Testing::ChildProcess;
using Velmora::Testing::ChildResult;
using Velmora::Testing::WaitUntil;
using Velmora::Testing::XvfbSession;

namespace
{

constexpr int runTimeoutSeconds = 120;
const std::string usageFirstLine =
    "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n";
const std::string usageSecondLine = "Example: updater --product-sku myproduct --affinity staging -- "
                                    "\"/Application/Velmora/My Product.app\" myarg1 myarg2\n";

XvfbSession& Session()
{
    static XvfbSession session;
    return session;
}

class XEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_TRUE(Session().Start(1280, 1024, false)) << "could not start Xvfb"; }
    void TearDown() override { Session().Stop(); }
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new XEnvironment);

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), bytes.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

int CountOccurrences(const std::string& text, const std::string& what)
{
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

std::string Payload(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// A minimal zip archive holding one stored file, so the test needs no archiver.
std::string StoredZip(const std::string& name, const std::string& content)
{
    Poco::UInt32 crc = 0xFFFFFFFFu;
    for (unsigned char c : content)
    {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    std::string out;
    auto u16 = [&out](unsigned v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    auto u32 = [&](Poco::UInt32 v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const auto size = static_cast<Poco::UInt32>(content.size());
    const auto nameSize = static_cast<unsigned>(name.size());
    u32(0x04034b50); u16(20); u16(0); u16(0); u16(0); u16(0x21); u32(crc); u32(size); u32(size);
    u16(nameSize); u16(0);
    out += name;
    out += content;
    const auto centralOffset = static_cast<Poco::UInt32>(out.size());
    u32(0x02014b50); u16(20); u16(20); u16(0); u16(0); u16(0); u16(0x21); u32(crc); u32(size); u32(size);
    u16(nameSize); u16(0); u16(0); u16(0); u16(0); u32(0); u32(0);
    out += name;
    const auto centralSize = static_cast<Poco::UInt32>(out.size()) - centralOffset;
    u32(0x06054b50); u16(0); u16(0); u16(1); u16(1); u32(centralSize); u32(centralOffset); u16(0);
    return out;
}

class UpdaterEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        fs::create_directories(directory / "root" / "releases");
        fs::create_directories(directory / "root" / "files");
        fs::create_directories(directory / "services");
        fs::create_directories(directory / "helper-tools");
        // The updater's working directory is fixed; start every run from nothing.
        fs::remove_all("/tmp/Velmora");
    }

    void TearDown() override
    {
        server.Kill();
        fs::remove_all(directory);
        fs::remove_all("/tmp/Velmora");
    }

    // Writes the installer and the release description the server answers with.
    void Publish(const std::string& sku, const std::string& fileName, const std::string& bytes,
                 const std::string& checksum = "")
    {
        if (!fileName.empty())
        {
            std::ofstream(directory / "root" / "files" / fileName, std::ios::binary) << bytes;
        }
        std::ofstream(directory / "root" / "releases" / (sku + ".json"))
            << "{\"product_sku\": \"" << sku << "\", \"name\": \"" << sku << "\", \"version\": \"2.0\",\n"
            << " \"permalink\": \"{{SERVER}}/files/" << (fileName.empty() ? "missing.zip" : fileName) << "\",\n"
            << " \"links\": {\"product_page\": {\"href\": \"http://127.0.0.1/product\"}},\n"
            << " \"size\": " << bytes.size() << ", \"checksum\": \"" << (checksum.empty() ? Md5(bytes) : checksum)
            << "\"}\n";
    }

    void PublishGoodRelease() { Publish("prod", "Product_2.0.zip", StoredZip("readme.txt", Payload(3000))); }

    void StartServer(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments{"--root", (directory / "root").string(), "--port", "0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.Start(VELMORA_RESOURCES_SERVER_PATH, arguments));
        ASSERT_TRUE(WaitUntil([this] { return server.Output().find('\n') != std::string::npos; }, 30));
        const std::string line = server.Output().substr(0, server.Output().find('\n'));
        const std::string prefix = "listening on ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        serverUrl = line.substr(prefix.size());
    }

    std::string ServerLog() { return server.Wait(0).err; }

    std::map<std::string, std::string> Environment() const
    {
        return {{"VELMORA_TEST_RECORD", (directory / "record.txt").string()},
                {"VELMORA_SERVICE_DIR", (directory / "services").string()},
                {"VELMORA_HELPER_TOOLS_DIR", (directory / "helper-tools").string()},
                {"VELMORA_TOOL_DIR", VELMORA_BUNDLE_TOOLS_DIR}};
    }

    ChildResult RunUpdater(const std::vector<std::string>& arguments)
    {
        ChildProcess updater;
        EXPECT_TRUE(updater.Start(VELMORA_UPDATER_PATH, arguments, Environment()));
        ChildResult result = updater.Wait(runTimeoutSeconds);
        EXPECT_TRUE(result.finished) << "the updater did not end";
        return result;
    }

    bool Relaunched() const { return fs::exists(directory / "record.txt"); }
    std::vector<std::string> RelaunchedWith() const { return Lines(ReadFile(directory / "record.txt")); }
    std::string Quoted(const std::string& text) const { return "\"" + text + "\""; }
    std::string Product() const { return VELMORA_TEST_PRODUCT_PATH; }

    fs::path directory;
    ChildProcess server;
    std::string serverUrl;
};

// --- command line -------------------------------------------------------------------------

TEST_F(UpdaterEndToEndTest, UnusableCommandLinesPrintUsageAndExitOne)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--server", "http://127.0.0.1:9"},
        {"--product-sku"},
        {"--product-sku", ""},
        {"--product-sku", "X", "--server"},
        {"--product-sku", "X", "--affinity"},
        {"--Product-SKU", "X"},
        {"--product-sku=X"},
        {"--", "--product-sku", "X"},
    };
    for (const auto& arguments : cases)
    {
        const ChildResult result = RunUpdater(arguments);
        EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.out, usageFirstLine + usageSecondLine) << ::testing::PrintToString(arguments);
        EXPECT_FALSE(Relaunched());
    }
}

TEST_F(UpdaterEndToEndTest, WithoutDisplayFailsCleanly)
{
    PublishGoodRelease();
    StartServer();
    ChildProcess updater;
    auto environment = Environment();
    environment["DISPLAY"] = "";
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                              environment));
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("display"), std::string::npos) << result.err;
    EXPECT_FALSE(Relaunched());
    EXPECT_EQ(CountOccurrences(ServerLog(), "GET /api/resources"), 0);
}

TEST_F(UpdaterEndToEndTest, OptionsAreReadFromTheRealArgumentVector)
{
    // Each case names the SKU the server must be asked for; none of them is published, so
    // every run ends as a failed start after exactly one query.
    struct Case
    {
        std::vector<std::string> arguments;
        std::string askedSku;
    };
    StartServer();
    const std::vector<Case> cases = {
        // Words where an option is expected are ignored.
        {{"foo", "--product-sku", "X", "bar", "--server", serverUrl}, "X"},
        // An option's value is the next argument whatever it looks like.
        {{"--product-sku", "--server", "--server", serverUrl}, "--server"},
        // The later of two values wins, for the SKU and for the server.
        {{"--product-sku", "A", "--product-sku", "B", "--server", "http://127.0.0.1:9", "--server", serverUrl}, "B"},
        // An affinity is only announced, the query is the same.
        {{"--affinity", "staging", "--product-sku", "C", "--server", serverUrl}, "C"},
        // After "--" nothing is an option any more.
        {{"--server", serverUrl, "--product-sku", "D", "--", Product(), "--server", "http://127.0.0.1:9",
          "--product-sku", "E"},
         "D"},
    };
    int queries = 0;
    for (const Case& c : cases)
    {
        const ChildResult result = RunUpdater(c.arguments);
        EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(result.out, "");
        ++queries;
        const std::string expected = "GET /api/resources/soft/" + c.askedSku + "/mac/latest";
        ASSERT_TRUE(WaitUntil([&] { return CountOccurrences(ServerLog(), "GET /api/resources") >= queries; }, 30));
        EXPECT_EQ(CountOccurrences(ServerLog(), expected), 1) << ServerLog();
        EXPECT_FALSE(Relaunched());
    }
}

// --- start failures -----------------------------------------------------------------------

TEST_F(UpdaterEndToEndTest, UnknownProductExitsOneWithoutWindowOrRelaunch)
{
    PublishGoodRelease();
    StartServer();
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "nobody", "--server", serverUrl, "--", Product()},
                              Environment()));
    bool windowSeen = false;
    WaitUntil(
        [&] {
            windowSeen = windowSeen || Velmora::Testing::FindWindow("Auto Update").has_value();
            return !updater.Running();
        },
        runTimeoutSeconds);
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(windowSeen);
    EXPECT_FALSE(Relaunched());
    EXPECT_EQ(result.out, "");
}

TEST_F(UpdaterEndToEndTest, UnreachableServerExitsOne)
{
    // Port 9 on the loopback interface has no listener here.
    const ChildResult result =
        RunUpdater({"--product-sku", "prod", "--server", "http://127.0.0.1:9", "--", Product()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(Relaunched());
}

// --- complete and failed updates ------------------------------------------------------------

TEST_F(UpdaterEndToEndTest, CompleteUpdateRelaunchesTheProductWithExactlyItsArguments)
{
    PublishGoodRelease();
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product(), "a b",
                                           "\"both\"", "\"start", "end\"", "", "--server", "--disable"});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product()), "\"a b\"", "\"both\"", "\"start\"",
                                               "\"end\"",         "\"\"",    "\"--server\"", "\"--disable\""};
    EXPECT_EQ(RelaunchedWith(), expected);
    // The archive was unpacked and the downloaded installer deleted with its confirmation.
    EXPECT_TRUE(fs::exists("/tmp/Velmora/readme.txt"));
    EXPECT_FALSE(fs::exists("/tmp/Velmora/Product_2.0.zip"));
    EXPECT_FALSE(fs::exists("/tmp/Velmora/Product_2.0.zip.confirm"));
    EXPECT_EQ(CountOccurrences(result.out, "Update status not handled"), 0) << result.out;
}

TEST_F(UpdaterEndToEndTest, CompleteUpdateWithoutRelaunchArgumentsEndsWithZero)
{
    PublishGoodRelease();
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_TRUE(fs::exists("/tmp/Velmora/readme.txt"));
    EXPECT_FALSE(Relaunched());
}

TEST_F(UpdaterEndToEndTest, FailedDownloadRelaunchesWithDisableAutoUpdate)
{
    // The announced checksum does not match what the server sends: the download fails.
    Publish("prod", "Product_2.0.zip", StoredZip("readme.txt", Payload(3000)), std::string(32, '0'));
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product(), "x"});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product()), "\"x\"", "--disable-auto-update"};
    EXPECT_EQ(RelaunchedWith(), expected);
    EXPECT_FALSE(fs::exists("/tmp/Velmora/readme.txt"));
}

TEST_F(UpdaterEndToEndTest, MissingInstallerFileRelaunchesWithDisableAutoUpdate)
{
    Publish("prod", "", Payload(100));
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product()});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product()), "--disable-auto-update"};
    EXPECT_EQ(RelaunchedWith(), expected);
}

TEST_F(UpdaterEndToEndTest, FailedUpdateWithoutRelaunchArgumentsEndsWithOne)
{
    // Only "--disable-auto-update" is left to execute, which is no program.
    Publish("prod", "", Payload(100));
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl});
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_FALSE(Relaunched());
}

TEST_F(UpdaterEndToEndTest, UnexecutableRelaunchProgramEndsWithOne)
{
    PublishGoodRelease();
    StartServer();
    const ChildResult result =
        RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", (directory / "no-such-program").string()});
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_TRUE(fs::exists("/tmp/Velmora/readme.txt"));
}

// --- interrupted downloads ------------------------------------------------------------------

TEST_F(UpdaterEndToEndTest, FiveInterruptionsAreRestartedAndTheUpdateCompletes)
{
    PublishGoodRelease();
    StartServer({"--interrupt-downloads", "5", "--interrupt-after", "200"});
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product()});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product())};
    EXPECT_EQ(RelaunchedWith(), expected);
    ASSERT_TRUE(WaitUntil([&] { return CountOccurrences(ServerLog(), "GET /files/") >= 6; }, 30)) << ServerLog();
    EXPECT_EQ(CountOccurrences(ServerLog(), "GET /files/"), 6) << ServerLog();
}

TEST_F(UpdaterEndToEndTest, SixInterruptionsGiveFiveRestartsThenFailure)
{
    PublishGoodRelease();
    StartServer({"--interrupt-downloads", "6", "--interrupt-after", "200"});
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product()});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product()), "--disable-auto-update"};
    EXPECT_EQ(RelaunchedWith(), expected);
    ASSERT_TRUE(WaitUntil([&] { return CountOccurrences(ServerLog(), "GET /files/") >= 6; }, 30)) << ServerLog();
    EXPECT_EQ(CountOccurrences(ServerLog(), "GET /files/"), 6) << ServerLog();
}

// --- failed install and the user's choice ------------------------------------------------------

TEST_F(UpdaterEndToEndTest, FailedInstallKeepsTheWindowWithButtonsAndQuitEndsWithoutRelaunch)
{
    // Downloads and checks fine, but is no archive: unpacking fails.
    Publish("prod", "Product_2.0.zip", Payload(3000));
    StartServer();
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                              Environment()));

    std::optional<Velmora::Testing::WindowFacts> window;
    ASSERT_TRUE(WaitUntil([&] { return (window = Velmora::Testing::FindWindow("Auto Update")).has_value(); },
                          runTimeoutSeconds))
        << updater.Output() << ::testing::PrintToString(Velmora::Testing::ViewableWindowTitles()) << getenv("DISPLAY")
        << " running " << updater.Running();
    const int panelX = window->x;
    const int panelY = window->y + 46;
    constexpr long buttonColour = 0x47464D;
    constexpr long background = 0xF7F7F7;

    // Both buttons appear (on the panel at x 70 and 320, y 65) and the bar between them goes.
    const bool buttonsShown = WaitUntil(
        [&] {
            return Velmora::Testing::ScreenPixel(panelX + 75, panelY + 70) == buttonColour
                   && Velmora::Testing::ScreenPixel(panelX + 325, panelY + 70) == buttonColour
                   && Velmora::Testing::ScreenPixel(panelX + 250, panelY + 90) == background;
        },
        runTimeoutSeconds);
    ASSERT_TRUE(buttonsShown) << "window at " << window->x << "," << window->y << " size " << window->width << "x"
                              << window->height << ", pixels " << std::hex
                              << Velmora::Testing::ScreenPixel(panelX + 75, panelY + 70) << " "
                              << Velmora::Testing::ScreenPixel(panelX + 325, panelY + 70) << " "
                              << Velmora::Testing::ScreenPixel(panelX + 250, panelY + 90);
    EXPECT_TRUE(updater.Running()) << "an install failure must not end the updater";

    fs::create_directories(VELMORA_BINARY_DIR "/test-artefacts");
    EXPECT_TRUE(Velmora::Testing::SaveScreenshot(VELMORA_BINARY_DIR "/test-artefacts/updater-install-failed.png"));

    // "Quit": the application ends normally and the product is not relaunched.
    ASSERT_TRUE(Velmora::Testing::ClickAt(panelX + 375, panelY + 80));
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_FALSE(Relaunched());
}

} // namespace
