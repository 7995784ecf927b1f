#pragma once

// Fixtures for the installation tests: zip archives written byte by byte (so that hostile entry
// names can be made), and the install log collected from stdout.

#include "CLog.h"
#include "install/ArchiveUnpacker.h"
#include "install/InstallThread.h"
#include "TemporaryDirectory.h"

#include <Poco/Checksum.h>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace InstallTest
{

namespace fs = boost::filesystem;

using Velmora::Test::ReadFile;
using Velmora::Test::TemporaryDirectory;
using Velmora::Test::WriteFile;

struct ZipEntry
{
    std::string name;
    std::string content;
    bool symlink = false; // content is then the link's target
    // The Unix mode the central directory records (type and permission bits); 0: by kind.
    std::uint32_t mode = 0;
    // False: made on another host, which records no Unix mode.
    bool unixHost = true;
    // The name the local header gives, when it differs from the central directory's.
    std::string localName = std::string();
};

// A zip archive with stored (uncompressed) entries, made by a Unix zip tool unless an entry
// says otherwise.
inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries)
{
    std::string out;
    std::string central;
    auto put16 = [](std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xff));
        s.push_back(static_cast<char>(v >> 8));
    };
    auto put32 = [&](std::string& s, std::uint32_t v) {
        put16(s, static_cast<std::uint16_t>(v & 0xffff));
        put16(s, static_cast<std::uint16_t>(v >> 16));
    };
    for (const ZipEntry& entry : entries)
    {
        const bool directory = !entry.name.empty() && entry.name.back() == '/';
        Poco::Checksum checksum(Poco::Checksum::TYPE_CRC32);
        checksum.update(entry.content.data(), static_cast<unsigned>(entry.content.size()));
        const std::uint32_t crc = checksum.checksum();
        const auto size = static_cast<std::uint32_t>(entry.content.size());
        const auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, size);
        put32(out, size);
        const std::string& localName = entry.localName.empty() ? entry.name : entry.localName;
        put16(out, static_cast<std::uint16_t>(localName.size()));
        put16(out, 0);
        out += localName;
        out += entry.content;

        std::uint32_t mode = entry.mode != 0 ? entry.mode : entry.symlink ? 0120777u : directory ? 040755u : 0100644u;
        if (!entry.unixHost)
            mode = 0;
        put32(central, 0x02014b50);
        put16(central, static_cast<std::uint16_t>(((entry.unixHost ? 3 : 0) << 8) | 20));
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<std::uint16_t>(entry.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, mode << 16 | (directory ? 0x10u : 0u));
        put32(central, offset);
        central += entry.name;
    }
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    WriteFile(path, out);
}

// Turns on the install categories and collects what the log writes to standard output
// (from any thread) until Stop.
class LogCapture
{
public:
    LogCapture()
    {
        WriteFile(m_config / "log.conf", "LogInRelease 1\ninstall debug\nupdate_manager debug\n");
        CLog::Instance().LoadConfiguration(m_config / "log.conf", false, true);
        testing::internal::CaptureStdout();
    }
    ~LogCapture()
    {
        Stop();
        WriteFile(m_config / "log.conf", "");
        CLog::Instance().LoadConfiguration(m_config / "log.conf", false, true);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Ends the capture; call once no other thread logs any more.
    const std::string& Stop()
    {
        if (m_capturing)
        {
            std::fflush(stdout);
            m_text = testing::internal::GetCapturedStdout();
            m_capturing = false;
        }
        return m_text;
    }
    bool Contains(const std::string& text) { return Stop().find(text) != std::string::npos; }

private:
    TemporaryDirectory m_config;
    bool m_capturing = true;
    std::string m_text;
};

// Polls until done() holds; false after a generous time-out (which only catches hangs).
inline bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Pushes the record to the install thread and waits until the worker hands it back.
inline void InstallAndWait(Velmora::UpdateManager::Installer& record)
{
    Velmora::UpdateManager::InstallThread& thread = Velmora::UpdateManager::InstallThread::Instance();
    ASSERT_TRUE(thread.PushInstaller(&record));
    Velmora::UpdateManager::Installer* back = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (back = thread.PopFinishedInstaller()) != nullptr; }));
    EXPECT_EQ(&record, back);
}

} // namespace InstallTest
