#pragma once

// The downloader against a loopback server: shared by the downloader's test programs.
#include "net/BackgroundDownloader.h"

#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace DownloaderTest
{

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

constexpr std::size_t FileSize = 150000;

// Waits for the task to leave Idle/Running; the limit only catches a hang.
inline DownloadState WaitForEnd(const BackgroundDownloader& downloader)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    DownloadState state = downloader.GetState();
    while ((state == DownloadState::Idle || state == DownloadState::Running) &&
           std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state = downloader.GetState();
    }
    return state;
}

// How long a stop that waits for the task's end takes.
inline std::chrono::steady_clock::duration TimeToStop(BackgroundDownloader& downloader)
{
    const auto start = std::chrono::steady_clock::now();
    downloader.StopDownload(StopMode::WaitUntilEnded);
    return std::chrono::steady_clock::now() - start;
}

// An unsigned transfer of content from url to path, checked by its size and MD5.
inline BackgroundDownloader::Data UnsignedTransfer(const std::string& url, const std::string& path,
                                                   const std::string& content)
{
    BackgroundDownloader::Data data;
    data.url = url;
    data.path = path;
    data.checksum = Md5Hex(content);
    data.size = static_cast<std::int64_t>(content.size());
    data.requireSignature = false;
    return data;
}

class BackgroundDownloaderTest : public ::testing::Test
{
protected:
    BackgroundDownloaderTest() : body(PatternBytes(FileSize)) {}

    BackgroundDownloader::Data DataFor(const std::string& route, const std::string& name,
                                       const std::string& checksum = std::string())
    {
        BackgroundDownloader::Data data;
        data.url = server.Url(route);
        data.path = directory / name;
        data.checksum = checksum;
        data.size = static_cast<std::int64_t>(FileSize);
        // Transfers are pinned here whatever the build's signature policy; signatures have
        // their own test.
        data.requireSignature = false;
        return data;
    }

    DownloadState Download(const BackgroundDownloader::Data& data)
    {
        downloader.StartDownload(data, DownloadScope::SingleFile);
        const DownloadState state = WaitForEnd(downloader);
        downloader.StopDownload(StopMode::WaitUntilEnded);
        return state;
    }

    const std::string body;
    LogCapture log;
    TemporaryDirectory directory;
    LoopbackHttpServer server;
    BackgroundDownloader downloader;
};

} // namespace DownloaderTest
