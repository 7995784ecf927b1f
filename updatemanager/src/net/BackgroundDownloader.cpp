#include "net/BackgroundDownloader.h"

#include "CLog.h"
#include "CTiming.h"
#include "HideUrlCredentials.h"
#include "ReleaseStatement.h"
#include "TrustedKeys.h"
#include "VersionNumber.h"
#include "net/DifferentialAssembler.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/Crypto/DigestEngine.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>

#include <sys/statvfs.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "download";

// Every resume fetches the last 32 KiB again, so a file holding no more than that has nothing
// worth resuming: below this many bytes on disk a failure is an error, not an interruption.
constexpr std::int64_t ResumableThreshold = BackgroundDownloader::RefetchedTail + 1;

// Body bytes go to the hasher in blocks of this size.
constexpr std::size_t BlockSize = 1024 * 1024;
// Body bytes asked of the connection per call, and written at once, while they are still in
// the processor's cache: copying whole blocks into the page cache later took more system time,
// and less steadily (bench/README.md). Few calls either way; the stop flag is seen often.
constexpr std::size_t ReadSize = 64 * 1024;
// Blocks written but not yet hashed, at most: bounds memory whatever the file size, and is
// enough slack for the receiver and the hasher to run at their own pace.
constexpr std::size_t PipelineBlocks = 4;

// Opens the destination for reading and writing without truncating it. Unbuffered: the
// downloader gathers its writes itself, and the stream would pass them on at once anyway
// (libstdc++ sends any write of 1 KiB or more straight to the kernel).
void OpenDestination(std::fstream& file, const std::string& path)
{
    file.rdbuf()->pubsetbuf(nullptr, 0);
    file.open(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open the file for writing");
}

double Fraction(std::int64_t downloaded, std::int64_t size)
{
    if (size < 1 || downloaded < 0)
        return 0.0;
    return std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(size));
}

std::string LongerThanPublished(const BackgroundDownloader::Data& data)
{
    return "the server sends more than the published " + std::to_string(data.size) + " bytes of " + data.path;
}

DownloadState FailureState(std::int64_t bytesOnDisk)
{
    return bytesOnDisk < ResumableThreshold ? DownloadState::Error : DownloadState::Resumable;
}

// Hands the first length bytes of a file to update; false when they cannot all be read.
bool HashFilePrefix(const std::string& path, std::int64_t length,
                    const std::function<void(const char*, std::size_t)>& update)
{
    if (length <= 0)
        return true;
    std::ifstream in;
    in.rdbuf()->pubsetbuf(nullptr, 0);
    in.open(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<char> block(BlockSize);
    while (length > 0)
    {
        const auto want = static_cast<std::streamsize>(std::min<std::int64_t>(length, BlockSize));
        in.read(block.data(), want);
        if (in.gcount() != want)
            return false;
        update(block.data(), static_cast<std::size_t>(want));
        length -= want;
    }
    return true;
}

// Bytes an unprivileged process may still write on the file system holding path; -1 when unknown.
std::int64_t FreeBytes(const std::string& path)
{
    struct statvfs space
    {
    };
    if (::statvfs(path.c_str(), &space) != 0)
        return -1;
    return static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize);
}

std::string Bytes(std::int64_t count)
{
    return std::to_string(count) + " bytes";
}

// The kind of installer a file name's extension stands for, as the install step compares it.
std::string KindOf(const std::string& fileName)
{
    return boost::algorithm::to_lower_copy(boost::filesystem::path(fileName).extension().string());
}

// Opens the release's signed statement: Success with signed set when it verifies against the
// trusted keys, Success with signed unset for an unsigned release the build accepts, else why
// not. name is the file as the reasons call it.
Result OpenStatement(const BackgroundDownloader::Data& data, const std::string& name,
                     std::optional<Signing::ReleaseStatement>& signedFor)
{
    signedFor.reset();
    if (data.signature.empty())
    {
        if (data.requireSignature)
            return Result::Failure("no signature was published for " + name +
                                   ": this updater installs only releases its maker signed");
        return Result::Success();
    }
    static const Signing::TrustedKeys noKeys;
    const Signing::TrustedKeys& keys = data.trustedKeys ? *data.trustedKeys : noKeys;
    Signing::ReleaseStatement statement;
    std::string why;
    switch (Signing::ReleaseStatement::Open(data.signature, keys, statement, why))
    {
    case Signing::ReleaseStatement::Check::Malformed:
        return Result::Failure("the published signature of " + name + " is malformed: " + why);
    case Signing::ReleaseStatement::Check::NotVerified:
        // A signed file must never pass unchecked, so having no keys is a failure, not a skip.
        if (keys.Empty())
            return Result::Failure("no trusted release keys to verify " + name);
        return Result::Failure("bad signature for " + name + ": " + why);
    case Signing::ReleaseStatement::Check::Verified:
        break;
    }
    signedFor = std::move(statement);
    return Result::Success();
}

} // namespace

// Blocks of the body, handed in file order after they were written to a thread that hashes
// them while the next ones are received: download and digests take about as long as the
// slower of the two instead of their sum. A fixed pool of blocks travels between the two
// sides, so the receiver waits when the hasher is behind and memory does not grow with the
// file. The MD5 and the SHA-256 are taken in the same pass, each only when it is checked.
class BackgroundDownloader::BlockPipeline
{
public:
    // Without hashing one block is reused and no thread runs.
    BlockPipeline(bool md5, bool sha256) : m_md5(md5), m_sha256(sha256), m_hash(md5 || sha256)
    {
        m_storage.resize(m_hash ? PipelineBlocks : 1);
        for (auto& block : m_storage)
        {
            block = std::make_unique<char[]>(BlockSize);
            m_free.push_back(block.get());
        }
    }

    ~BlockPipeline() { Cancel(); }

    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // Starts hashing: first the prefix bytes already in the file (a resume keeps them), then
    // the blocks as they come.
    void Start(const std::string& path, std::int64_t prefix)
    {
        if (m_hash)
            m_thread = std::thread([this, path, prefix] { Run(path, prefix); });
    }

    // An empty block; waits while all of them are with the hasher.
    char* Take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_free.empty(); });
        char* block = m_free.back();
        m_free.pop_back();
        return block;
    }

    // A block whose first size bytes were just written at the file's end.
    void Submit(char* block, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Blocks after Finish would be left out of the digest.
        assert(size <= BlockSize && !m_ended);
        if (m_hash)
            m_queue.emplace_back(block, size);
        else
            m_free.push_back(block);
        m_changed.notify_all();
    }

    // Gives a block back unused.
    void Return(char* block)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A block given back twice would be handed out twice.
        assert(m_free.size() < m_storage.size());
        m_free.push_back(block);
        m_changed.notify_all();
    }

    // Waits until every submitted block is hashed. The digests of the prefix and the blocks in
    // order; empty without hashing or when the prefix was unreadable.
    Digests Finish()
    {
        if (!m_thread.joinable())
            return Digests();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
            m_changed.notify_all();
        }
        m_thread.join();
        return m_digests;
    }

    // Drops what is not hashed yet and ends the thread.
    void Cancel()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }

private:
    void Run(const std::string& path, std::int64_t prefix)
    {
        // The OpenSSL-backed digests of POCO: MD5 as fast as md5sum.
        std::optional<Poco::Crypto::DigestEngine> md5;
        std::optional<Poco::Crypto::DigestEngine> sha256;
        if (m_md5)
            md5.emplace("MD5");
        if (m_sha256)
            sha256.emplace("SHA256");
        const auto update = [&md5, &sha256](const char* bytes, std::size_t size) {
            if (md5)
                md5->update(bytes, size);
            if (sha256)
                sha256->update(bytes, size);
        };
        const bool prefixRead = HashFilePrefix(path, prefix, update);
        for (;;)
        {
            std::pair<char*, std::size_t> block;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_cancelled || m_ended || !m_queue.empty(); });
                if (m_cancelled)
                    return;
                if (m_queue.empty())
                    break;
                block = m_queue.front();
                m_queue.pop_front();
            }
            if (prefixRead)
                update(block.first, block.second);
            Return(block.first);
        }
        if (!prefixRead)
            return;
        if (md5)
            m_digests.md5 = Poco::DigestEngine::digestToHex(md5->digest());
        if (sha256)
            m_digests.sha256 = Poco::DigestEngine::digestToHex(sha256->digest());
    }

    const bool m_md5;
    const bool m_sha256;
    const bool m_hash;
    std::vector<std::unique_ptr<char[]>> m_storage;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<char*> m_free;
    std::deque<std::pair<char*, std::size_t>> m_queue;
    bool m_ended = false;
    bool m_cancelled = false;
    std::thread m_thread;
    Digests m_digests;
};

BackgroundDownloader::BackgroundDownloader() = default;

BackgroundDownloader::~BackgroundDownloader()
{
    StopDownload(StopMode::WaitUntilEnded);
}

void BackgroundDownloader::WaitForTask()
{
    if (!m_task.valid())
        return;
    // A stop that came while the task was between two requests found no connection to shut:
    // it is repeated until the task has ended.
    while (m_task.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    {
        if (!m_run.load())
            m_client.Abort();
    }
}

std::string BackgroundDownloader::GetComponentChecksum(std::size_t index) const
{
    return index < m_componentChecksums.size() ? m_componentChecksums[index] : std::string();
}

std::string BackgroundDownloader::GetComponentExtension(std::size_t index) const
{
    return index < m_componentExtensions.size() ? m_componentExtensions[index] : std::string();
}

std::string& BackgroundDownloader::ChecksumSlot()
{
    const int index = m_currentIndex.load();
    if (index < 0 || static_cast<std::size_t>(index) >= m_componentChecksums.size())
        return m_checksum;
    return m_componentChecksums[static_cast<std::size_t>(index)];
}

std::string& BackgroundDownloader::ExtensionSlot()
{
    const int index = m_currentIndex.load();
    if (index < 0 || static_cast<std::size_t>(index) >= m_componentExtensions.size())
        return m_extension;
    return m_componentExtensions[static_cast<std::size_t>(index)];
}

void BackgroundDownloader::StartDownload(const Data& data, DownloadScope scope)
{
    const bool single = scope == DownloadScope::SingleFile;
    m_run.store(false);
    WaitForTask();
    if (single)
        m_currentIndex.store(-1);

    Data copy = data;
    boost::system::error_code error;
    // A file linked elsewhere too (the kept installer of an earlier update, left by a run that
    // ended before the window removed it) is never written in place: that would change the other.
    if (boost::filesystem::is_regular_file(boost::filesystem::symlink_status(copy.path, error)) &&
        boost::filesystem::hard_link_count(copy.path, error) > 1 && !error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Notice, "Not resuming " << copy.path << ": it is linked elsewhere");
        boost::filesystem::remove(copy.path, error);
    }
    if (boost::filesystem::exists(copy.path, error))
    {
        const std::uintmax_t size = boost::filesystem::file_size(copy.path, error);
        if (error)
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Error while reading file size for" << copy.path << " : " << error.message());
        else
            copy.downloaded = static_cast<std::int64_t>(size);
    }

    m_failureReason.clear();
    m_chunkIndex.clear();
    m_state.store(DownloadState::Idle);
    m_progress.store(Fraction(copy.downloaded, copy.size));
    m_client.ResetAbort();
    m_run.store(true);

    // Each task keeps the wake-up it was started with: a later SetWakeUp never races with it.
    m_task = std::async(std::launch::async, [this, copy, single, wakeUp = m_wakeUp] {
        if (single)
            TransferFile(copy);
        else
            RunComponents();
        if (wakeUp)
            (*wakeUp)();
    });
}

void BackgroundDownloader::StartComponentDownloads(const std::vector<Data>& components)
{
    if (components.empty())
        return;
    // The list is only touched by a task, so the previous one must be over before it changes.
    m_run.store(false);
    WaitForTask();
    m_components.clear();
    m_componentChecksums.assign(components.size(), std::string());
    m_componentExtensions.assign(components.size(), std::string());
    std::uint64_t total = 0;
    for (const auto& component : components)
    {
        m_components.push_back(component);
        total += static_cast<std::uint64_t>(component.size);
    }
    m_componentsTotal.store(total);
    m_currentIndex.store(0);
    StartDownload(components.front(), DownloadScope::ComponentList);
}

void BackgroundDownloader::StopDownload(StopMode mode)
{
    m_run.store(false);
    // Cuts short a read that waits on a silent server.
    m_client.Abort();
    if (mode == StopMode::WaitUntilEnded)
        WaitForTask();
}

void BackgroundDownloader::RunComponents()
{
    for (;;)
    {
        const int index = m_currentIndex.load();
        const DownloadState state = m_state.load();
        if (index < 0 || static_cast<std::size_t>(index) >= m_components.size() ||
            (state != DownloadState::Idle && state != DownloadState::Running))
            return;
        TransferFile(m_components[static_cast<std::size_t>(index)]);
    }
}

bool BackgroundDownloader::CanAssemble(const Data& data) const
{
    if (m_currentIndex.load() >= 0 || data.chunksUrl.empty() || data.seedPath.empty() || data.size < 1)
        return false;
    boost::system::error_code error;
    return boost::filesystem::is_regular_file(data.seedPath, error);
}

void BackgroundDownloader::TransferFile(const Data& published)
{
    Data data = published;
    if (const Result checked = CheckBeforeDownload(data); !checked)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Not downloading " << data.path << ": " << checked.reason);
        EndWith(DownloadState::Error, checked.reason);
        return;
    }
    Attempt attempt = Attempt::Done;
    if (CanAssemble(data))
    {
        switch (TransferDifferential(data))
        {
        case Differential::Done:
            return;
        case Differential::FallBack: {
            // What was assembled is the start of the file as far as its chunks were checked:
            // the whole download resumes from it, and fetches it again if the end result fails.
            Data rest = data;
            boost::system::error_code error;
            const auto size = boost::filesystem::file_size(data.path, error);
            rest.downloaded = error ? 0 : static_cast<std::int64_t>(size);
            attempt = TransferOnce(rest);
            break;
        }
        case Differential::FailedChecks:
            attempt = Attempt::ResumedFileFailed;
            break;
        }
    }
    else
    {
        if (data.keepChunkIndex && !data.chunksUrl.empty() && m_currentIndex.load() < 0)
            FetchChunkIndex(data);
        attempt = TransferOnce(data);
    }
    if (attempt == Attempt::Done)
        return;
    // The kept bytes may be of another release or damaged: nothing tells them from the new
    // ones, so the whole file is fetched again, once.
    if (attempt == Attempt::ResumedFileFailed)
        VELMORA_LOG(LogCategory, LogLevel::Warning,
                    "The resumed file " << data.path << " failed its checks, downloading it again from the start");
    boost::system::error_code error;
    boost::filesystem::remove(data.path, error);
    if (error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Error while downloading " << data.url << " to " << data.path << " : " << error.message());
        EndWith(DownloadState::Error, "cannot remove " + data.path + ": " + error.message());
        return;
    }
    if (!m_run.load())
    {
        EndWith(DownloadState::Error, "the download was stopped");
        return;
    }
    Data fresh = data;
    fresh.downloaded = 0;
    // The checks' reason is already kept.
    if (TransferOnce(fresh) == Attempt::ResumedFileFailed)
        m_state.store(DownloadState::Error);
}

void BackgroundDownloader::FetchChunkIndex(const Data& data)
{
    DifferentialAssembler assembler(m_client, m_run);
    if (const Result fetched = assembler.FetchIndex(data.chunksUrl, data.chunksSize, data.chunksSha256, data.size);
        fetched)
        m_chunkIndex = assembler.IndexBytes();
    else
        VELMORA_LOG(LogCategory, LogLevel::Notice, "No chunk index kept for " << data.path << ": " << fetched.reason);
}

BackgroundDownloader::Differential BackgroundDownloader::TransferDifferential(const Data& data)
{
    namespace fs = boost::filesystem;
    VELMORA_LOG(LogCategory, LogLevel::Info,
                "Differential download of " << std::quoted(data.path, '"', '&') << " with the chunk index "
                                            << HttpClient::Displayed(data.chunksUrl) << " and the kept installer "
                                            << data.seedPath);
    m_state.store(DownloadState::Running);
    m_totalSize.store(data.size);
    const auto fallBack = [&data](const std::string& why) {
        VELMORA_LOG(LogCategory, LogLevel::Warning,
                    "Differential download of " << data.path << " given up (" << why
                                                << "): downloading the rest whole");
        return Differential::FallBack;
    };
    try
    {
        DifferentialAssembler assembler(m_client, m_run);
        if (const Result prepared = assembler.Prepare(data.chunksUrl, data.chunksSize, data.chunksSha256, data.seedPath,
                                                      data.seedChunksPath, data.size);
            !prepared)
        {
            if (!m_run.load())
            {
                m_state.store(DownloadState::Stopped);
                m_run.store(true);
                return Differential::Done;
            }
            return fallBack(prepared.reason);
        }
        m_chunkIndex = assembler.IndexBytes();

        // An earlier attempt's bytes are kept as far as the index vouches for them.
        const fs::path path(data.path);
        std::int64_t kept = 0;
        if (fs::exists(path))
        {
            if (!fs::is_regular_file(path))
                throw std::runtime_error("the destination is not a regular file");
            kept = assembler.VerifiedPrefix(data.path);
            fs::resize_file(path, static_cast<std::uintmax_t>(kept));
        }
        else
        {
            std::ofstream(data.path, std::ios::binary);
        }
        if (kept > 0)
            VELMORA_LOG(LogCategory, LogLevel::Info, "Kept the first " << kept << " bytes of " << data.path);
        std::fstream file;
        OpenDestination(file, data.path);
        file.seekp(kept);
        m_bytesOnDisk.store(kept);
        m_progress.store(Fraction(kept, data.size));

        BlockPipeline blocks(!data.checksum.empty(), !data.signature.empty());
        blocks.Start(data.path, kept);
        char* block = nullptr;
        std::size_t filled = 0;
        std::int64_t written = kept;
        int writeError = 0;
        const auto store = [&] {
            if (filled == 0)
                return true;
            errno = 0;
            file.write(block, static_cast<std::streamsize>(filled));
            if (!file)
            {
                writeError = errno != 0 ? errno : EIO;
                return false;
            }
            blocks.Submit(block, filled);
            written += static_cast<std::int64_t>(filled);
            m_bytesOnDisk.store(written);
            block = nullptr;
            filled = 0;
            return true;
        };
        const auto append = [&](const char* bytes, std::size_t size) {
            while (size > 0)
            {
                if (block == nullptr)
                    block = blocks.Take();
                const std::size_t count = std::min(size, BlockSize - filled);
                std::memcpy(block + filled, bytes, count);
                filled += count;
                bytes += count;
                size -= count;
                if (filled == BlockSize && !store())
                    return false;
            }
            // Progress counts the bytes in place, whether copied or fetched.
            m_progress.store(Fraction(written + static_cast<std::int64_t>(filled), data.size));
            return true;
        };

        const DifferentialAssembler::End end = assembler.Assemble(data.url, kept, append);
        const bool stored = writeError == 0 && store();
        if (block != nullptr)
            blocks.Return(block);
        Digests digests;
        if (end == DifferentialAssembler::End::Assembled && stored)
            digests = blocks.Finish();
        else
            blocks.Cancel();
        file.close();
        VELMORA_LOG(LogCategory, LogLevel::Info,
                    "Differential download of " << data.path << ": " << assembler.Requests() << " requests, "
                                                << assembler.BytesFetched() << " bytes fetched, "
                                                << assembler.BytesRead() << " bytes read, " << assembler.BytesCopied()
                                                << " bytes from the kept installer");
        const bool restarted = m_interruptedAssembly == data.path;
        m_interruptedAssembly.clear();
        if (!stored)
        {
            FailOnWrite(data, writeError);
            return Differential::Done;
        }
        switch (end)
        {
        case DifferentialAssembler::End::Stopped:
            m_state.store(DownloadState::Stopped);
            m_run.store(true);
            return Differential::Done;
        case DifferentialAssembler::End::Interrupted:
            // A restart that got no whole chunk further would be restarted again and again.
            if (restarted && assembler.DeliveredChunksEnd() <= kept)
                return fallBack("a restart made no progress: " + assembler.Why());
            // The next attempt checks what is on disk against the index and goes on from there.
            m_interruptedAssembly = data.path;
            EndWith(DownloadState::Resumable, assembler.Why());
            return Differential::Done;
        case DifferentialAssembler::End::Abandoned:
            return fallBack(assembler.Why());
        case DifferentialAssembler::End::Assembled:
            break;
        }

        // A request to the file's own URL may have named the file differently (Content-Disposition).
        std::string extension = fs::path(Poco::URI(data.url).getPath()).extension().string();
        if (assembler.Requests() > 1)
        {
            if (const Result kind = DecideExtension(data, extension); !kind)
            {
                EndWith(DownloadState::Error, kind.reason);
                return Differential::Done;
            }
        }
        else if (!data.signature.empty() && !KindOf(Signing::ReleaseStatement::FileNameOf(data.url)).empty())
        {
            extension = fs::path(Signing::ReleaseStatement::FileNameOf(data.url)).extension().string();
        }
        ExtensionSlot() = extension;
        VELMORA_LOG(LogCategory, LogLevel::Info, "Download complete (" << std::quoted(data.path, '"', '&') << ")");
        if (const Result checked = CheckFile(data, digests); !checked)
        {
            m_failureReason = checked.reason;
            // An index that assembled another file is not kept as the seed's chunk list.
            m_chunkIndex.clear();
            VELMORA_LOG(LogCategory, LogLevel::Warning,
                        "The file assembled from chunks failed its checks (" << checked.reason << ")");
            return Differential::FailedChecks;
        }
        m_state.store(DownloadState::Finished);
    }
    catch (const std::exception& e)
    {
        FailOnException(data, e);
    }
    return Differential::Done;
}

void BackgroundDownloader::FailOnException(const Data& data, const std::exception& e)
{
    VELMORA_LOG(LogCategory, LogLevel::Error,
                "Error while downloading " << data.url << " to " << data.path << " : " << e.what());
    EndWith(FailureState(m_bytesOnDisk.load()), "cannot download to " + data.path + ": " + e.what());
}

void BackgroundDownloader::FailOnWrite(const Data& data, int error)
{
    VELMORA_LOG(LogCategory, LogLevel::Error,
                "Error while downloading " << data.url << " to " << data.path
                                           << " : cannot write the file: " << std::strerror(error));
    if (error != ENOSPC && error != EDQUOT)
    {
        EndWith(DownloadState::Error, "cannot write " + data.path + ": " + std::strerror(error));
        return;
    }
    // Kept for a resume, the partial file would keep the disk full for everything else, the
    // product included, and no later run could finish it either.
    const std::int64_t written = m_bytesOnDisk.load();
    boost::system::error_code removeError;
    boost::filesystem::remove(data.path, removeError);
    m_bytesOnDisk.store(0);
    m_progress.store(0.0);
    const std::string directory = boost::filesystem::path(data.path).parent_path().string();
    std::string why = "the disk holding " + directory + " is full (" + std::strerror(error) + "): " + data.path +
                      " stopped at " + std::to_string(written) + " of " + Bytes(data.size);
    why += removeError ? "; the partial download could not be removed: " + removeError.message()
                       : "; the partial download was removed";
    VELMORA_LOG(LogCategory, LogLevel::Error, "Download of " << data.path << " ended: " << why);
    EndWith(DownloadState::Error, why);
}

Result BackgroundDownloader::CheckBeforeDownload(Data& data)
{
    const std::string name = boost::filesystem::path(data.path).filename().string();
    // What this user has installed already is never replaced by something older.
    if (data.component.empty() && !data.lastInstalledVersion.empty())
    {
        const VersionNumber offered = ToVersionNumber(data.version);
        const VersionNumber installed = ToVersionNumber(data.lastInstalledVersion);
        if (offered != 0 && installed != 0 && offered < installed)
            return Result::Failure("release " + data.version + " of " + data.sku + " is older than " +
                                   data.lastInstalledVersion + ", the version last installed; not going back");
    }

    std::optional<Signing::ReleaseStatement> opened;
    if (Result open = OpenStatement(data, name, opened); !open)
        return open;
    if (!opened)
        VELMORA_LOG(LogCategory, LogLevel::Warning,
                    "No signature for " << data.path << ". Can't verify who published it.");
    else
    {
        const Signing::ReleaseStatement& signedFor = *opened;
        // Size and digest are the statement's own here: the file is compared once it is on disk.
        Signing::ReleaseStatement expected = signedFor;
        expected.sku = data.sku;
        expected.component = data.component;
        expected.version = data.version;
        expected.file = Signing::ReleaseStatement::FileNameOf(data.url);
        if (const std::string difference = signedFor.FirstDifference(expected); !difference.empty())
            return Result::Failure("the release signature of " + name + " is for " + difference);
        if (signedFor.HasExpired(static_cast<std::int64_t>(std::time(nullptr))))
            return Result::Failure("the signed statement of " + name + " expired on " + signedFor.expires +
                                   "; the release must be published again");
        const auto signedSize = static_cast<std::int64_t>(signedFor.size);
        if (signedFor.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            (data.size > 0 && data.size != signedSize))
            return Result::Failure("the description gives " + Bytes(data.size) + " for " + name +
                                   ", its signed statement " + std::to_string(signedFor.size) + " bytes");
        // The signed size is the most that is ever accepted.
        data.size = signedSize;
        VELMORA_LOG(LogCategory, LogLevel::Debug, "Signed statement of " << data.path << " verified before download");
    }

    if (data.size > 0)
    {
        boost::system::error_code error;
        const auto present = boost::filesystem::file_size(data.path, error);
        const std::int64_t kept = error ? 0 : std::min<std::int64_t>(static_cast<std::int64_t>(present), data.size);
        const std::string directory = boost::filesystem::path(data.path).parent_path().string();
        const std::int64_t free = FreeBytes(directory);
        const std::int64_t needed = data.size - kept;
        if (free >= 0 && needed > free)
            return Result::Failure("not enough free space in " + directory + " for " + name + ": " + Bytes(needed) +
                                   " needed, " + Bytes(free) + " free");
    }
    return Result::Success();
}

Result BackgroundDownloader::DecideExtension(const Data& data, std::string& extension) const
{
    if (data.signature.empty())
    {
        extension = m_client.GetExtension();
        return Result::Success();
    }
    const std::string signedName = Signing::ReleaseStatement::FileNameOf(data.url);
    // A name without an extension binds no kind (a permalink such as ".../download/latest"): the
    // answer names it, as for an unsigned release.
    if (KindOf(signedName).empty())
    {
        extension = m_client.GetExtension();
        return Result::Success();
    }
    const std::string named = m_client.GetDispositionExtension();
    if (!named.empty() && boost::algorithm::to_lower_copy(named) != KindOf(signedName))
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "The server names " << data.path << " a " << named << " file, signed as " << signedName);
        return Result::Failure("the server's answer names the installer a " + named +
                               " file, but the release is "
                               "signed as " +
                               signedName);
    }
    extension = boost::filesystem::path(signedName).extension().string();
    return Result::Success();
}

void BackgroundDownloader::EndWith(DownloadState state, std::string why)
{
    m_failureReason = std::move(why);
    m_state.store(state);
}

BackgroundDownloader::Attempt BackgroundDownloader::TransferOnce(const Data& data)
{
    VELMORA_LOG(LogCategory, LogLevel::Info,
                "HttpDownload Start " << data.url << " -> " << std::quoted(data.path, '"', '&')
                                      << " (expected size: " << data.size << ", checksum: " << data.checksum);
    // Refused before the file is touched: no retry or resume would ever fetch it.
    if (!HttpClient::IsFetchable(data.url))
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Unsupported URL scheme, not downloaded: " << data.url);
        EndWith(DownloadState::Error, "only http and https URLs are fetched, not " + HideUrlCredentials(data.url));
        return Attempt::Done;
    }
    try
    {
        Poco::URI uri(data.url);
        if (uri.getScheme().empty())
            uri = Poco::URI("http://" + data.url);
        const std::string url = uri.toString();

        m_state.store(DownloadState::Running);

        namespace fs = boost::filesystem;
        const fs::path path(data.path);
        std::int64_t offset = 0;
        if (!fs::exists(path))
        {
            if (data.downloaded != 0)
                fs::remove(path);
        }
        else if (!fs::is_regular_file(path))
        {
            throw std::runtime_error("not a regular file");
        }
        else
        {
            const auto size = static_cast<std::int64_t>(fs::file_size(path));
            if (size != data.downloaded)
            {
                fs::remove(path);
            }
            else if (data.size > 0 && size > data.size)
            {
                VELMORA_LOG(LogCategory, LogLevel::Warning,
                            "Partial file " << data.path << " is larger than expected (" << size << " > " << data.size
                                            << "), downloading it again");
                fs::remove(path);
            }
            else if (size > RefetchedTail)
            {
                offset = size - RefetchedTail;
            }
        }
        m_progress.store(Fraction(data.downloaded, data.size));
        m_bytesOnDisk.store(offset);

        if (!fs::exists(path))
            std::ofstream(data.path, std::ios::binary);
        std::fstream file;
        OpenDestination(file, data.path);
        file.seekp(offset);

        std::int64_t end = offset;
        Digests digests;
        {
            CTiming timing("Download " + data.path, 2, TimingUnit::Milliseconds);
            m_client.SetResumeOffset(offset);
            m_client.Request(url, HttpClient::Headers());
            m_totalSize.store(m_client.GetContentLength() < 0 ? -1 : m_client.GetTotalSize());
            if (!m_client.IsSuccess())
            {
                if (!m_run.load())
                {
                    m_state.store(DownloadState::Stopped);
                    m_run.store(true);
                }
                else if (offset > 0 && m_client.GetStatusCode() == 416)
                {
                    VELMORA_LOG(LogCategory, LogLevel::Warning,
                                "Range not satisfiable: " << data.path << " is longer than the server's file");
                    return Attempt::RangeRefused;
                }
                else
                {
                    EndWith(m_client.GetStatus() == TransferStatus::ConnectionFailed
                                ? DownloadState::Resumable
                                : FailureState(m_bytesOnDisk.load()),
                            m_client.GetFailureReason());
                }
            }
            else
            {
                if (offset > 0 && m_client.GetStatusCode() == 200)
                {
                    // The server sent the whole file instead of the range: writing it at the
                    // offset would corrupt the file, so it starts again from the first byte.
                    VELMORA_LOG(LogCategory, LogLevel::Warning,
                                "Range ignored by server, downloading " << data.path << " from the start");
                    offset = 0;
                    end = 0;
                    file.close();
                    fs::resize_file(path, 0);
                    std::fstream restarted;
                    file.swap(restarted);
                    OpenDestination(file, data.path);
                    m_client.SetResumeOffset(0);
                    m_bytesOnDisk.store(0);
                    m_totalSize.store(m_client.GetContentLength() < 0 ? -1 : m_client.GetTotalSize());
                }
                std::string extension;
                if (const Result kind = DecideExtension(data, extension); !kind)
                {
                    m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
                    EndWith(DownloadState::Error, kind.reason);
                }
                else if (ExtensionSlot() = extension; HeadFitsExpectedSize(data))
                {
                    m_progress.store(Fraction(offset, data.size > 0 ? data.size : m_totalSize.load()));
                    BlockPipeline blocks(!data.checksum.empty(), !data.signature.empty());
                    blocks.Start(data.path, offset);
                    end = TransferBody(file, blocks, offset, data);
                    if (m_state.load() == DownloadState::Running)
                        digests = blocks.Finish();
                }
            }
        }
        file.close();
        if (m_state.load() != DownloadState::Running)
            return Attempt::Done;

        // Bytes past this transfer's end are left from a longer file of before: the size and
        // the digest must both be those of what the server sent.
        if (static_cast<std::int64_t>(fs::file_size(path)) > end)
            fs::resize_file(path, static_cast<std::uintmax_t>(end));

        VELMORA_LOG(LogCategory, LogLevel::Info, "Download complete (" << std::quoted(data.path, '"', '&') << ")");
        if (const Result checked = CheckFile(data, digests); !checked)
        {
            if (offset > 0)
            {
                m_failureReason = checked.reason;
                return Attempt::ResumedFileFailed;
            }
            EndWith(DownloadState::Error, checked.reason);
            return Attempt::Done;
        }
        const int index = m_currentIndex.load();
        if (index < 0)
        {
            m_state.store(DownloadState::Finished);
        }
        else if (static_cast<std::size_t>(index) + 1 >= m_components.size())
        {
            m_currentIndex.store(-1);
            m_state.store(DownloadState::Finished);
        }
        else
        {
            m_currentIndex.store(index + 1);
            m_state.store(DownloadState::Running);
        }
    }
    catch (const std::exception& e)
    {
        FailOnException(data, e);
    }
    return Attempt::Done;
}

bool BackgroundDownloader::HeadFitsExpectedSize(const Data& data)
{
    const std::int64_t length = m_client.GetContentLength();
    if (data.size < 1 || length < 0 || m_client.GetResumeOffset() + length <= data.size)
        return true;
    // Reading it would only end in a failed size check; an endless or absurd length must not
    // fill the disk first.
    VELMORA_LOG(LogCategory, LogLevel::Error,
                "The body of " << data.path << " runs past its expected size of " << data.size << " bytes");
    m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
    EndWith(DownloadState::Error, LongerThanPublished(data));
    return false;
}

std::int64_t BackgroundDownloader::TransferBody(std::ostream& file, BlockPipeline& blocks, std::int64_t offset,
                                                const Data& data)
{
    // The published size is the most the file may hold: nothing is written past it.
    const std::int64_t limit = data.size > 0 ? data.size : -1;
    const std::int64_t progressTotal = limit > 0 ? limit : m_totalSize.load();
    // File position of the block's first byte; of the block, filled bytes were received and
    // stored bytes written.
    std::int64_t blockStart = offset;
    char* block = nullptr;
    std::size_t filled = 0;
    std::size_t stored = 0;
    int writeError = 0;
    bool overrun = false;

    const auto store = [&] {
        if (stored == filled)
            return true;
        errno = 0;
        file.write(block + stored, static_cast<std::streamsize>(filled - stored));
        if (!file)
        {
            writeError = errno != 0 ? errno : EIO;
            return false;
        }
        stored = filled;
        m_bytesOnDisk.store(blockStart + static_cast<std::int64_t>(stored));
        return true;
    };
    const auto handOver = [&] {
        if (stored > 0)
            blocks.Submit(block, stored);
        else
            blocks.Return(block);
        blockStart += static_cast<std::int64_t>(stored);
        block = nullptr;
        filled = 0;
        stored = 0;
    };

    while (m_client.IsBodyPending())
    {
        if (block == nullptr)
            block = blocks.Take();
        const std::int64_t position = blockStart + static_cast<std::int64_t>(filled);
        std::size_t want = std::min(ReadSize, BlockSize - filled);
        if (limit >= 0)
        {
            if (position >= limit)
            {
                // All expected bytes are here; one more byte means the body is too long.
                char probe[512];
                overrun = ReadBody(probe, sizeof probe) > 0;
                if (!overrun && m_client.IsBodyPending())
                    m_state.store(DownloadState::Resumable);
                break;
            }
            want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), limit - position));
        }
        const std::size_t count = ReadBody(block + filled, want);
        if (count == 0)
        {
            // No data: either the body just ended (the client then knows how) or it is stuck.
            if (m_client.IsBodyPending())
                m_state.store(DownloadState::Resumable);
            break;
        }
        filled += count;
        m_progress.store(Fraction(position + static_cast<std::int64_t>(count), progressTotal));
        // TLS hands out 16 KiB records: a few are gathered, still in the cache, per write.
        if ((filled - stored >= ReadSize || filled == BlockSize) && !store())
            break;
        if (filled == BlockSize)
            handOver();
        if (!m_run.load())
            break;
    }
    // What arrived is good even when the transfer was cut short: it is kept for a resume.
    if (block != nullptr)
    {
        if (writeError == 0 && store())
            handOver();
        else
            blocks.Return(block);
    }
    const std::int64_t written = blockStart + static_cast<std::int64_t>(stored);

    if (writeError != 0)
    {
        FailOnWrite(data, writeError);
    }
    else if (overrun)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "The body of " << data.path << " runs past its expected size of " << data.size << " bytes");
        EndWith(DownloadState::Error, LongerThanPublished(data));
    }
    else if (!m_run.load())
    {
        m_state.store(DownloadState::Stopped);
        m_run.store(true);
    }
    if (m_state.load() != DownloadState::Running)
    {
        // The rest of the body is not wanted: the connection cannot serve another request.
        m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
        return written;
    }
    switch (m_client.GetStatus())
    {
    case TransferStatus::Interrupted:
        EndWith(DownloadState::Resumable, m_client.GetFailureReason());
        break;
    case TransferStatus::Complete:
        break;
    default:
        EndWith(FailureState(m_bytesOnDisk.load()), m_client.GetFailureReason());
        break;
    }
    return written;
}

std::size_t BackgroundDownloader::ReadBody(char* buffer, std::size_t capacity)
{
    return m_client.ReadSome(buffer, capacity);
}

Result BackgroundDownloader::CheckFile(const Data& data, const Digests& digests)
{
    // Every check is logged; the first failure is the reason.
    Result outcome;
    const auto fail = [&outcome](std::string why) {
        if (outcome)
            outcome = Result::Failure(std::move(why));
    };
    const auto size = static_cast<std::int64_t>(boost::filesystem::file_size(data.path));
    m_bytesOnDisk.store(size);
    // The published size decides; the server's length only stands in when none was published.
    const std::int64_t expected = data.size > 0 ? data.size : m_totalSize.load();
    if (expected < 1)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Invalid expected size for " << data.path << " (" << expected << ")");
        // Nothing says how long it should be, but an installer is never empty.
        if (size == 0)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error, "Nothing was downloaded for " << data.path);
            fail("nothing was downloaded for " + data.path);
        }
    }
    else if (size != expected)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "The size of " << data.path << " is " << size << " while " << expected << " is expected");
        fail("the size of " + data.path + " is " + std::to_string(size) + " bytes while " + std::to_string(expected) +
             " are expected");
    }

    std::string& stored = ChecksumSlot();
    stored.clear();
    if (!data.checksum.empty())
    {
        // Hashed while it was written, so the file is not read again.
        stored = digests.md5;
        VELMORA_LOG(LogCategory, LogLevel::Debug, "Checksum : '" << stored << "'. Expected: '" << data.checksum << "'");
        if (stored != data.checksum)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error, "Bad checksum for " << data.path);
            fail("bad checksum for " + data.path);
        }
    }
    else
    {
        VELMORA_LOG(LogCategory, LogLevel::Warning,
                    "No expected checksum for " << data.path << ". Can't verify download.");
    }

    // The signature is only worth checking when the cheap checks passed.
    if (outcome)
    {
        if (const Result signature = CheckSignature(data, size, digests.sha256); !signature)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error, "Bad signature for " << data.path);
            fail(signature.reason);
        }
    }
    return outcome;
}

Result BackgroundDownloader::CheckSignature(const Data& data, std::int64_t size, const std::string& sha256)
{
    std::optional<Signing::ReleaseStatement> opened;
    if (Result open = OpenStatement(data, data.path, opened); !open)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Signature of " << data.path << " refused: " << open.reason);
        return open;
    }
    if (!opened)
        return Result::Success();
    const Signing::ReleaseStatement& signedFor = *opened;
    if (sha256.empty())
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "No SHA-256 of " << data.path << " to compare with its signature");
        return Result::Failure("the SHA-256 of " + data.path + " could not be taken");
    }
    // Every field is the one this download is for: the signature is then for these bytes as
    // this release of this product, and no other release's can stand in for it.
    Signing::ReleaseStatement expected;
    expected.sku = data.sku;
    expected.component = data.component;
    expected.version = data.version;
    expected.file = Signing::ReleaseStatement::FileNameOf(data.url);
    expected.size = static_cast<std::uint64_t>(size);
    expected.sha256 = sha256;
    if (const std::string difference = signedFor.FirstDifference(expected); !difference.empty())
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "The signature for " << data.path << " is for " << difference);
        return Result::Failure("the release signature of " + data.path + " is for " + difference);
    }
    VELMORA_LOG(LogCategory, LogLevel::Debug, "Signature verified for " << data.path);
    return Result::Success();
}

} // namespace Velmora::UpdateManager
