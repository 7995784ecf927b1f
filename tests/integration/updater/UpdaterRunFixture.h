#pragma once

// Shared by the updater's end-to-end test programs: a private X server for the program, a
// resources server per test, release fixtures and runs of the updater binary.
#include "ReleaseDescriptionBuilder.h"
#include "XvfbSession.h"

#include <Poco/Checksum.h>
#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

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

[[maybe_unused]] XvfbSession& Session()
{
    static XvfbSession session;
    return session;
}

class XEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(Session().Start(1280, 1024, XvfbSession::WindowManager::None)) << "could not start Xvfb";
    }
    void TearDown() override { Session().Stop(); }
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new XEnvironment);

[[maybe_unused]] std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), bytes.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

[[maybe_unused]] std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

[[maybe_unused]] std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

[[maybe_unused]] int CountOccurrences(const std::string& text, const std::string& what)
{
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

[[maybe_unused]] std::string Payload(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// A minimal zip archive holding one stored file, so the test needs no archiver.
[[maybe_unused]] std::string StoredZip(const std::string& name, const std::string& content)
{
    Poco::Checksum checksum(Poco::Checksum::TYPE_CRC32);
    checksum.update(content);
    const Poco::UInt32 crc = checksum.checksum();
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
    // What the local and the central header both hold, from "version needed" to "extra length".
    auto commonFields = [&] {
        u16(20);
        u16(0);
        u16(0);
        u16(0);
        u16(0x21);
        u32(crc);
        u32(size);
        u32(size);
        u16(nameSize);
        u16(0);
    };
    u32(0x04034b50);
    commonFields();
    out += name;
    out += content;
    const auto centralOffset = static_cast<Poco::UInt32>(out.size());
    u32(0x02014b50);
    u16(20);
    commonFields();
    u16(0);
    u16(0);
    u16(0);
    u32(0);
    u32(0);
    out += name;
    const auto centralSize = static_cast<Poco::UInt32>(out.size()) - centralOffset;
    u32(0x06054b50);
    u16(0);
    u16(0);
    u16(1);
    u16(1);
    u32(centralSize);
    u32(centralOffset);
    u16(0);
    return out;
}

// Release 2.0 of sku, its installer fileName (empty: a file the server does not have) holding bytes,
// signed with the build's development key as the maker signs.
[[maybe_unused]] Velmora::Test::ReleaseDescriptionBuilder Release(const std::string& sku, const std::string& fileName,
                                                                  const std::string& bytes,
                                                                  const std::string& checksum = "")
{
    using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;
    return Velmora::Test::ReleaseDescriptionBuilder(sku)
        .Set(Schema::Version, "2.0")
        .Set(Schema::Permalink, "{{SERVER}}/files/" + (fileName.empty() ? std::string("missing.zip") : fileName))
        .Set(Schema::ProductPage, "http://127.0.0.1/product")
        .Set(Schema::Size, bytes.size())
        .Set(Schema::Checksum, checksum.empty() ? Md5(bytes) : checksum)
        .SignFor(bytes);
}

// Whether the moves of an unpack into the working folder are under way.
[[maybe_unused]] bool JournalPresent(const fs::path& working)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(working, error))
    {
        if (entry.path().filename().string().rfind(".velmora-unpack-", 0) == 0 && fs::exists(entry.path() / "journal"))
            return true;
    }
    return false;
}

// Polls far more often than WaitUntil, to catch a phase of a few milliseconds; false after
// the run's time-out (a hang guard).
[[maybe_unused]] bool PollClosely(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(runTimeoutSeconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class UpdaterRunTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        fs::create_directories(directory / "root" / "releases");
        fs::create_directories(directory / "root" / "files");
        fs::create_directories(directory / "services");
        fs::create_directories(directory / "helper-tools");
        // The run's own stand-ins for /tmp/Velmora, the user's cache and home (Environment()): a
        // test never touches a real user's downloads and seeds. As on a real machine, the
        // working folder's parent is open to all with the sticky bit, and the test's folder can
        // be passed through, so a run as another user can make its working folder too.
        fs::permissions(directory, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(directory / "tmp");
        fs::permissions(directory / "tmp", fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(directory / "home");
        working = directory / "tmp" / "Velmora";
    }

    void TearDown() override
    {
        server.Kill();
        fs::remove_all(directory);
    }

    // Writes the release description the server answers with for its SKU.
    void WriteRelease(const std::string& sku, const Velmora::Test::ReleaseDescriptionBuilder& release)
    {
        std::ofstream(directory / "root" / "releases" / (sku + ".json")) << release.Json() << "\n";
    }

    // Writes the installer and the release description the server answers with.
    void Publish(const std::string& sku, const std::string& fileName, const std::string& bytes,
                 const std::string& checksum = "")
    {
        if (!fileName.empty())
        {
            std::ofstream(directory / "root" / "files" / fileName, std::ios::binary) << bytes;
        }
        WriteRelease(sku, Release(sku, fileName, bytes, checksum));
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
                {"VELMORA_TOOL_DIR", VELMORA_BUNDLE_TOOLS_DIR},
                // In place of /tmp/Velmora.
                {"VELMORA_WORKING_DIR", working.string()},
                // Where a run keeps seeds, and works when the folder above is not usable.
                {"XDG_CACHE_HOME", (directory / "cache").string()},
                {"HOME", (directory / "home").string()}};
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
    // The folder the runs work in (VELMORA_WORKING_DIR): downloads, unpacked zips, locks.
    fs::path working;
    ChildProcess server;
    std::string serverUrl;
};

} // namespace
