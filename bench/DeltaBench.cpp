// Downloads one release with BackgroundDownloader, whole or from a seed and the release's chunk
// index (size and MD5 verified either way), and reports the wall time. Driven by run-delta-bench.

#include "net/BackgroundDownloader.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

using Velmora::UpdateManager::BackgroundDownloader;
using Velmora::UpdateManager::DownloadScope;
using Velmora::UpdateManager::DownloadState;
using Velmora::UpdateManager::StopMode;

int main(int argc, char** argv)
{
    // argc counts the program name: 5 is a whole download, 9 adds the four values of a
    // differential one. The chunk values come together or not at all.
    if (argc != 5 && argc != 9)
    {
        std::cerr << "Usage: delta-bench URL PATH MD5 SIZE [CHUNKS_URL CHUNKS_SIZE CHUNKS_SHA256 SEED]\n";
        return 2;
    }
    BackgroundDownloader::Data data;
    data.url = argv[1];
    data.path = argv[2];
    data.checksum = argv[3];
    data.size = std::atoll(argv[4]);
    data.requireSignature = false;
    if (argc == 9)
    {
        data.chunksUrl = argv[5];
        data.chunksSize = std::strtoull(argv[6], nullptr, 10);
        data.chunksSha256 = argv[7];
        data.seedPath = argv[8];
    }

    const auto start = std::chrono::steady_clock::now();
    DownloadState state;
    {
        // The inner block destroys the downloader before the clock is read again, so the reported
        // time includes its shutdown.
        BackgroundDownloader downloader;
        downloader.StartDownload(data, DownloadScope::SingleFile);
        // Idle counts as not ended, so a look taken before the work has begun does not end the
        // wait. Polling each millisecond keeps the error in the measured time small.
        do
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            state = downloader.GetState();
        } while (state == DownloadState::Idle || state == DownloadState::Running);
        downloader.StopDownload(StopMode::WaitUntilEnded);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "state " << static_cast<int>(state) << " seconds " << seconds << std::endl;
    // Exit codes: 0 finished, 1 ended in another state, 2 wrong usage.
    return state == DownloadState::Finished ? 0 : 1;
}
