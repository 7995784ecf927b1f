#pragma once

#include "net/HttpClient.h"
#include "Result.h"
#include "WakeUp.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Signing
{
class TrustedKeys;
} // namespace Velmora::Signing

namespace Velmora::UpdateManager
{

enum class DownloadState : int
{
    Idle = 0,
    Running = 1,
    Resumable = 2,
    Stopped = 3,
    Finished = 4,
    Error = 5,
};

// What StartDownload fetches: the one file it is given, or the component list that
// StartComponentDownloads prepared (the file given being its first entry).
enum class DownloadScope
{
    SingleFile,
    ComponentList,
};

// Whether StopDownload returns once the task has ended, or right after asking it to stop.
enum class StopMode
{
    WaitUntilEnded,
    DontWait,
};

// Downloads one file, or a list of component files one after the other, on a background task;
// resumes partial files with range requests and verifies size, MD5 and the maker's signed
// statement of what the file is.
// Other threads poll its state, progress and counters; the strings and lists are only read
// after the task has ended.
class BackgroundDownloader
{
public:
    // Every resume fetches the last this many bytes of a partial file again.
    static constexpr std::int64_t RefetchedTail = 32768;

    // Bytes of a partial file of that size that a resume keeps: what an attempt has gained.
    static std::int64_t KeptOnResume(std::int64_t bytesOnDisk)
    {
        return bytesOnDisk > RefetchedTail ? bytesOnDisk - RefetchedTail : 0;
    }

    struct Data
    {
        std::string url;
        std::string path;
        // Expected MD5, lower-case hexadecimal; empty: not verified.
        std::string checksum;
        std::int64_t size = 0;
        // Bytes the caller believes are already in the destination file.
        std::int64_t downloaded = 0;
        // For components: the component's hash.
        std::string name;
        // The maker's signed release statement as the description carries it (see
        // Signing::ReleaseStatement); empty: none was published.
        std::string signature;
        // What the statement must name besides the file's name (the last part of path), size
        // and SHA-256: the product being updated, for a component its kind, and the version
        // the description gives (a component's hash).
        std::string sku;
        std::string component;
        std::string version;
        // The version this user last installed of the product; an older release is refused
        // before anything is fetched. Empty: none known (and for components).
        std::string lastInstalledVersion;
        // The keys a signature must verify against; without any, a signed file fails.
        std::shared_ptr<const Signing::TrustedKeys> trustedKeys;
        // A file without a signature fails too; the build decides the default.
        bool requireSignature = VELMORA_REQUIRE_SIGNATURES != 0;
        // The file's published chunk index and the previous installer kept as the seed: with
        // both, a single download fetches only the chunks the seed lacks. Empty: none.
        std::string chunksUrl;
        std::uint64_t chunksSize = 0;
        std::string chunksSha256;
        std::string seedPath;
        // The seed's own chunk index, kept beside it; empty: the seed is cut to find its chunks.
        std::string seedChunksPath;
        // The file becomes the next update's seed: a whole download fetches the chunk index too,
        // first, to be kept as the seed's chunk list.
        bool keepChunkIndex = false;
    };

    BackgroundDownloader();
    ~BackgroundDownloader();

    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

    // Starts one file or the prepared component list; waits for a previous task first.
    void StartDownload(const Data& data, DownloadScope scope);
    // Replaces the component list and starts downloading it; an empty list does nothing.
    void StartComponentDownloads(const std::vector<Data>& components);
    // Asks the task to stop; a read waiting on a stalled server is cut short.
    void StopDownload(StopMode mode);
    // Called from the task's thread when a task started after this has ended, whatever its end.
    void SetWakeUp(std::shared_ptr<const WakeUp> wakeUp) { m_wakeUp = std::move(wakeUp); }

    DownloadState GetState() const { return m_state.load(); }
    double GetProgress() const { return m_progress.load(); }
    std::int64_t GetBytesOnDisk() const { return m_bytesOnDisk.load(); }
    std::int64_t GetTotalSize() const { return m_totalSize.load(); }
    // Index of the component in progress; -1 for a single download or a finished list.
    int GetCurrentIndex() const { return m_currentIndex.load(); }
    std::uint64_t GetComponentsTotal() const { return m_componentsTotal.load(); }

    // Only meaningful once the task has ended.
    const std::string& GetChecksum() const { return m_checksum; }
    const std::string& GetExtension() const { return m_extension; }
    // The file's chunk index as published (size and SHA-256 checked), when the task fetched it
    // (a differential download, or a whole one told to keep it): the seed's chunk list once the
    // file is installed. Else empty.
    const std::string& GetChunkIndex() const { return m_chunkIndex; }
    // Why the task ended in Error or Resumable, in words for the user (the log has the
    // details); set before that state is.
    const std::string& GetFailureReason() const { return m_failureReason; }
    std::string GetComponentChecksum(std::size_t index) const;
    std::string GetComponentExtension(std::size_t index) const;
    const std::vector<Data>& GetComponents() const { return m_components; }

private:
    class BlockPipeline;
    enum class Attempt
    {
        Done,
        // The transfer resumed a partial file and the whole failed its checks.
        ResumedFileFailed,
        // The server has fewer bytes than the partial file would be resumed from.
        RangeRefused,
    };

    // How a differential attempt ended, for TransferFile.
    enum class Differential
    {
        // Finished, or interrupted or stopped with the state set.
        Done,
        // Not possible or given up: the whole file follows, from what is already assembled.
        FallBack,
        // The assembled file failed its checks: the whole file follows, from the first byte.
        FailedChecks,
    };

    void RunComponents();
    bool CanAssemble(const Data& data) const;
    Differential TransferDifferential(const Data& data);
    // Fetches the file's chunk index for GetChunkIndex; a failure is only logged.
    void FetchChunkIndex(const Data& data);
    // Downloads and verifies one file; the outcome is left in the state.
    void TransferFile(const Data& data);
    // What decides before the first byte of the file is asked for: the release is not older
    // than the one installed, its signed statement (when there is one, or one is required) is
    // for this file and current, and bounds the size; the disk has room for what is missing.
    // data.size becomes the signed size.
    static Result CheckBeforeDownload(Data& data);
    // The installer's kind for the answer just received: a signed file's is its signed name's,
    // and an answer naming another kind fails; an unsigned one's is the client's.
    Result DecideExtension(const Data& data, std::string& extension) const;
    // After a write failed: a full disk gets its space back (the partial file goes), and the
    // reason says so.
    void FailOnWrite(const Data& data, int error);
    Attempt TransferOnce(const Data& data);
    // Receives the body into the file from offset on; returns the file position after the
    // last byte written. Leaves the state Running only when the whole body is on disk.
    std::int64_t TransferBody(std::ostream& file, BlockPipeline& blocks, std::int64_t offset, const Data& data);
    // False (state and log set) when the answer is longer than the published size.
    bool HeadFitsExpectedSize(const Data& data);
    std::size_t ReadBody(char* buffer, std::size_t capacity);
    // Lower-case hexadecimal digests of the whole file, each empty when not computed.
    struct Digests
    {
        std::string md5;
        std::string sha256;
    };
    Result CheckFile(const Data& data, const Digests& digests);
    static Result CheckSignature(const Data& data, std::int64_t size, const std::string& sha256);
    // A file-system or stream error of a transfer: logged, and the state set by what is on disk.
    void FailOnException(const Data& data, const std::exception& e);
    // Keeps the reason, then sets the state: whoever sees the state finds its reason.
    void EndWith(DownloadState state, std::string why);
    void WaitForTask();
    std::string& ChecksumSlot();
    std::string& ExtensionSlot();

    std::future<void> m_task;
    std::shared_ptr<const WakeUp> m_wakeUp;
    std::atomic<bool> m_run{false};
    std::atomic<double> m_progress{0.0};
    std::atomic<DownloadState> m_state{DownloadState::Idle};
    HttpClient m_client;
    std::atomic<std::int64_t> m_bytesOnDisk{0};
    std::atomic<std::int64_t> m_totalSize{0};
    std::string m_checksum;
    std::string m_extension;
    std::string m_failureReason;
    std::string m_chunkIndex;
    // The file whose last differential attempt was interrupted: its restart must get further.
    std::string m_interruptedAssembly;
    std::vector<Data> m_components;
    std::vector<std::string> m_componentChecksums;
    std::vector<std::string> m_componentExtensions;
    std::atomic<int> m_currentIndex{-1};
    std::atomic<std::uint64_t> m_componentsTotal{0};
};

} // namespace Velmora::UpdateManager
