// Downloads one file with BackgroundDownloader (size and MD5 verified) and reports the wall
// time and the process's peak resident set size; with a chunk index and a seed, differentially.
// Driven by run-download-bench and run-delta-bench.

#include "net/BackgroundDownloader.h"
#include "net/SSLContextInitializer.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>

#include <sys/resource.h>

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
    // The accepted counts are the four required values (5), plus a CA file (6), plus the four
    // chunk values (10), plus the seed's own chunks (11). Since arguments are positional, a
    // differential run without a CA file passes "-" in its place.
    if (argc != 5 && argc != 6 && argc != 10 && argc != 11)
    {
        std::cerr << "Usage: download-bench URL PATH MD5 SIZE [CA_FILE|- [CHUNKS_URL CHUNKS_SIZE CHUNKS_SHA256 SEED "
                     "[SEED_CHUNKS]]]\n";
        return 2;
    }
    BackgroundDownloader::Data data;
    data.url = argv[1];
    data.path = argv[2];
    data.checksum = argv[3];
    data.size = std::atoll(argv[4]);
    data.requireSignature = false;
    if (argc >= 10)
    {
        data.chunksUrl = argv[6];
        data.chunksSize = std::strtoull(argv[7], nullptr, 10);
        data.chunksSha256 = argv[8];
        data.seedPath = argv[9];
    }
    if (argc == 11)
        data.seedChunksPath = argv[10];

    // As in the updater: the engine's TLS context, here also trusting the bench's own server.
    Velmora::UpdateManager::SSLContextInitializer tls;
    // The certificate has to be in the default client context before StartDownload, or the first
    // connection could be made without it. This also stays outside the measured time.
    if (argc >= 6 && std::string(argv[5]) != "-")
    {
        try
        {
            Poco::Net::SSLManager::instance().defaultClientContext()->addCertificateAuthority(
                Poco::Crypto::X509Certificate(argv[5]));
        }
        catch (const Poco::Exception& error)
        {
            // An unreadable certificate ends the run with the usage code 2, so it is not mistaken
            // for a failed download.
            std::cerr << "cannot trust " << argv[5] << ": " << error.displayText() << "\n";
            return 2;
        }
    }

    const auto start = std::chrono::steady_clock::now();
    DownloadState state;
    {
        // state is declared outside this block because it is read after the downloader is gone.
        BackgroundDownloader downloader;
        downloader.StartDownload(data, DownloadScope::SingleFile);
        // Only a state other than Idle and Running ends the loop; state then holds the outcome for
        // the report and the exit code.
        do
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            state = downloader.GetState();
        } while (state == DownloadState::Idle || state == DownloadState::Running);
        downloader.StopDownload(StopMode::WaitUntilEnded);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage{};
    // The peak is a high-water mark for the whole process, so memory the downloader has already
    // released still counts, as does the TLS setup before the clock started.
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "state " << static_cast<int>(state) << " seconds " << seconds << " peak_rss_kib " << usage.ru_maxrss
              << std::endl;
    return state == DownloadState::Finished ? 0 : 1;
}
