// Downloads one file with BackgroundDownloader (size and MD5 verified) and reports the wall
// time and the process's peak resident set size. Driven by run-download-bench.

#include "BackgroundDownloader.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

using Velmora::UpdateManager::BackgroundDownloader;
using Velmora::UpdateManager::DownloadState;

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::cerr << "Usage: download-bench URL PATH MD5 SIZE\n";
        return 2;
    }
    BackgroundDownloader::Data data;
    data.url = argv[1];
    data.path = argv[2];
    data.checksum = argv[3];
    data.size = std::atoll(argv[4]);

    const auto start = std::chrono::steady_clock::now();
    DownloadState state;
    {
        BackgroundDownloader downloader;
        downloader.StartDownload(data, true);
        do
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            state = downloader.GetState();
        } while (state == DownloadState::Idle || state == DownloadState::Running);
        downloader.StopDownload(true);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "state " << static_cast<int>(state) << " seconds " << seconds << " peak_rss_kib " << usage.ru_maxrss
              << std::endl;
    return state == DownloadState::Finished ? 0 : 1;
}
