/*
 * Downloads one file, or a list of files in turn, on a background task and checks each file once
 * its body has arrived. StartDownload ends the previous task and launches a new one, which runs
 * TransferFile once or lets RunComponents repeat it over the list. TransferFile picks the resume
 * offset, TransferBody streams the body and CheckFile judges the result. m_run asks the task to
 * stop, m_state tells how it ended, and m_currentIndex is the position in the list, or -1 for a
 * single file. The list itself may change only while no task runs.
 */
#include "BackgroundDownloader.h"

#include "CLog.h"
#include "CTiming.h"
#include "TrustedKeys.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/Crypto/DigestEngine.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <stdexcept>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "download";

// Every resume fetches the last 32 KiB again, so a file holding no more than that has nothing
// worth resuming: below this many bytes on disk a failure is an error, not an interruption.
constexpr std::int64_t RefetchedTail = 32768;
// The smallest size that gives a resume offset above zero: 32769 - 32768 = 1.
constexpr std::int64_t ResumableThreshold = RefetchedTail + 1;

// File stream buffers: chunks stay 8192 bytes, but the disk sees fewer, larger system calls.
constexpr std::size_t StreamBufferSize = 1024 * 1024;

// Opens the destination for reading and writing without truncating it.
void OpenDestination(std::fstream& file, std::vector<char>& streamBuffer, const std::string& path)
{
    // The buffer is set before the open, because the standard library may ignore it on an open
    // file. The vector belongs to the caller and must outlive the stream, which writes through it
    // until it is closed.
    streamBuffer.resize(StreamBufferSize);
    file.rdbuf()->pubsetbuf(streamBuffer.data(), static_cast<std::streamsize>(streamBuffer.size()));
    // Opening with both in and out fails when the file is missing, so the caller creates it first.
    file.open(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open the file for writing");
}

// Gives 0 for an unknown size and never more than 1: 50 of 200 is 0.25, and 300 of 200 is 1.
double Fraction(std::int64_t downloaded, std::int64_t size)
{
    if (size < 1 || downloaded < 0)
        return 0.0;
    return std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(size));
}

// 32768 bytes on disk give Error, 32769 give Resumable.
DownloadState FailureState(std::int64_t bytesOnDisk)
{
    return bytesOnDisk < ResumableThreshold ? DownloadState::Error : DownloadState::Resumable;
}

} // namespace

// Returns the MD5 as lower-case hex, or an empty string when the file cannot be opened or read.
// CheckFile relies on that: an empty result never equals the non-empty checksum it expects.
std::string ComputeFileChecksum(const std::string& path)
{
    // The digest takes 8192-byte blocks; a larger stream buffer only saves system calls.
    std::vector<char> streamBuffer(StreamBufferSize);
    std::ifstream in;
    in.rdbuf()->pubsetbuf(streamBuffer.data(), static_cast<std::streamsize>(streamBuffer.size()));
    in.open(path, std::ios::binary);
    if (!in)
        return std::string();
    // The OpenSSL-backed MD5 of POCO: same digest as MD5Engine, about a quarter faster,
    // which is what keeps verifying a large installer close to md5sum.
    Poco::Crypto::DigestEngine md5("MD5");
    char block[8192];
    while (in)
    {
        // The last read usually comes up short and sets the fail bit, yet gcount still tells how
        // much arrived: 10000 bytes come as 8192 and then 1808.
        in.read(block, sizeof block);
        if (in.gcount() > 0)
            md5.update(block, static_cast<unsigned>(in.gcount()));
    }
    // A read error ends the loop just as the end of the file does, and the digest of only a part
    // must not be returned.
    if (in.bad())
        return std::string();
    return Poco::DigestEngine::digestToHex(md5.digest());
}

BackgroundDownloader::BackgroundDownloader() = default;

// The task uses this object through its captured this pointer, so it has to be over before the
// members go.
BackgroundDownloader::~BackgroundDownloader()
{
    m_run.store(false);
    WaitForTask();
}

void BackgroundDownloader::WaitForTask()
{
    // The future is not valid until a first task exists. wait, unlike get, leaves it valid, so
    // waiting again later is allowed.
    if (m_task.valid())
        m_task.wait();
}

std::string BackgroundDownloader::GetComponentChecksum(std::size_t index) const
{
    return index < m_componentChecksums.size() ? m_componentChecksums[index] : std::string();
}

std::string BackgroundDownloader::GetComponentExtension(std::size_t index) const
{
    return index < m_componentExtensions.size() ? m_componentExtensions[index] : std::string();
}

// Picks where the current file's checksum goes: the slot of the component at m_currentIndex, or
// m_checksum when the index is -1. CheckFile calls this before TransferFile moves the index on, so
// the value lands with the file it belongs to.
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

void BackgroundDownloader::StartDownload(const Data& data, bool single)
{
    // The old task must be over before the state is reset, or its last writes would overwrite the
    // new values. m_run is looked at between chunks of a body, so the wait can also last through a
    // request or a checksum.
    m_run.store(false);
    WaitForTask();
    if (single)
        m_currentIndex.store(-1);

    // The size found on disk replaces the caller's figure in this copy, which TransferFile uses
    // for a single file. For a list the copy only seeds the progress: the transfers read
    // m_components, so there the caller's downloaded must match the file on disk for a resume.
    Data copy = data;
    boost::system::error_code error;
    if (boost::filesystem::exists(copy.path, error))
    {
        const std::uintmax_t size = boost::filesystem::file_size(copy.path, error);
        if (error)
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Error while reading file size for" << copy.path << " : " << error.message());
        else
            copy.downloaded = static_cast<std::int64_t>(size);
    }

    m_state.store(DownloadState::Idle);
    m_progress.store(Fraction(copy.downloaded, copy.size));
    m_run.store(true);

    if (boost::algorithm::istarts_with(copy.url, "ftp"))
    {
        // Not supported: the task does nothing and the state stays Idle.
        m_task = std::async(std::launch::async, [] {});
        return;
    }
    // The data is captured by value because the caller's object may be gone before the task reads
    // it.
    m_task = std::async(std::launch::async, [this, copy, single] {
        if (single)
            TransferFile(copy);
        else
            RunComponents();
    });
}

// An empty list returns at once and leaves a running download alone. Otherwise the old task is
// ended, one result slot is made for each component, and the task starts at index 0.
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
    // Set before StartDownload, which keeps the index when single is false and would reset it to
    // -1 otherwise.
    m_currentIndex.store(0);
    StartDownload(components.front(), false);
}

// Without wait this returns while the task may still be running; the state turns to Stopped after
// the chunk in progress.
void BackgroundDownloader::StopDownload(bool wait)
{
    m_run.store(false);
    if (wait)
        WaitForTask();
}

// TransferFile moves the index itself, so this loop only looks at where it stands. Two good files
// take it from 0 to 1 to -1, which ends the loop; a file that fails or is stopped leaves another
// state, which ends it too.
void BackgroundDownloader::RunComponents()
{
    for (;;)
    {
        const int index = m_currentIndex.load();
        const DownloadState state = m_state.load();
        if (index < 0 || static_cast<std::size_t>(index) >= m_components.size()
            || (state != DownloadState::Idle && state != DownloadState::Running))
            return;
        TransferFile(m_components[static_cast<std::size_t>(index)]);
    }
}

void BackgroundDownloader::TransferFile(const Data& data)
{
    VELMORA_LOG(LogCategory, LogLevel::Info,
                "HttpDownload Start " << data.url << " -> " << std::quoted(data.path, '"', '&')
                                      << " (expected size: " << data.size << ", checksum: " << data.checksum);
    try
    {
        Poco::URI uri(data.url);
        // An address without a scheme is taken as plain HTTP.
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
            // A file whose size differs from the recorded one is removed and fetched from the
            // start. Otherwise a file of 100000 bytes resumes at 100000 - 32768 = 67232, and one
            // of up to 32768 bytes is overwritten from its first byte.
            const auto size = static_cast<std::int64_t>(fs::file_size(path));
            if (size != data.downloaded)
                fs::remove(path);
            else if (size > RefetchedTail)
                offset = size - RefetchedTail;
        }
        m_progress.store(Fraction(data.downloaded, data.size));
        // Starts at the offset and not at the file's size, since the tail behind it is fetched
        // again.
        m_bytesOnDisk.store(offset);

        // Also recreates a file removed just above, because OpenDestination cannot create one.
        if (!fs::exists(path))
            std::ofstream(data.path, std::ios::binary);
        std::vector<char> streamBuffer;
        std::fstream file;
        OpenDestination(file, streamBuffer, data.path);
        file.seekp(offset);

        {
            CTiming timing("Download " + data.path, 2, true);
            m_client.SetResumeOffset(offset);
            m_client.Request(url, HttpClient::Headers());
            m_totalSize.store(m_client.GetTotalSize());
            if (!m_client.IsSuccess())
            {
                // A failed connection can be retried whatever is on disk; for other failures the
                // number of bytes decides.
                m_state.store(m_client.GetStatus() == TransferStatus::ConnectionFailed
                                  ? DownloadState::Resumable
                                  : FailureState(m_bytesOnDisk.load()));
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
                    // Closed before the file is cut to zero, so no buffered write can follow the
                    // cut. The swap then brings in a fresh stream without old error flags, whose
                    // buffer can be set before it is opened.
                    file.close();
                    fs::resize_file(path, 0);
                    std::fstream restarted;
                    file.swap(restarted);
                    OpenDestination(file, streamBuffer, data.path);
                    m_client.SetResumeOffset(0);
                    m_bytesOnDisk.store(0);
                    m_totalSize.store(m_client.GetTotalSize());
                }
                ExtensionSlot() = m_client.GetExtension();
                m_progress.store(m_client.GetProgress());
                TransferBody(file);
            }
        }
        // Up to 1 MiB may still sit in the stream's buffer; closing writes it out, so CheckFile
        // sees the whole file.
        file.close();
        // Any other state was set by the failed request or by TransferBody and is final for this
        // file.
        if (m_state.load() != DownloadState::Running)
            return;

        VELMORA_LOG(LogCategory, LogLevel::Info, "Download complete (" << std::quoted(data.path, '"', '&') << ")");
        if (CheckFile(data))
        {
            // Moves on only after the file has passed. With three components, index 1 becomes 2,
            // and at index 2 the test 2 + 1 >= 3 ends the list with -1 and Finished.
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
        else
        {
            m_state.store(DownloadState::Error);
        }
    }
    catch (const std::exception& e)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Error while downloading " << data.url << " to " << data.path << " : " << e.what());
        m_state.store(FailureState(m_bytesOnDisk.load()));
    }
}

// Writes the body chunk by chunk and reports through m_state. Running on return means that the
// body is complete and the file may be checked.
void BackgroundDownloader::TransferBody(std::ostream& file)
{
    while (m_client.IsBodyPending())
    {
        if (m_client.ReadChunk(file) == 0)
        {
            // No data: either the body just ended (the client then knows how) or it is stuck.
            if (m_client.IsBodyPending())
                m_state.store(DownloadState::Resumable);
            break;
        }
        m_progress.store(m_client.GetProgress());
        m_bytesOnDisk.store(m_client.GetPosition());
        // Looked at after a chunk is written and counted, so a stop keeps those bytes for a later
        // resume. Setting m_run back to true uses up the request.
        if (!m_run.load())
        {
            m_state.store(DownloadState::Stopped);
            m_run.store(true);
            break;
        }
    }
    // A stop or a stuck body has already set the state, which the switch below must not replace.
    if (m_state.load() != DownloadState::Running)
        return;
    switch (m_client.GetStatus())
    {
    case TransferStatus::Interrupted:
        m_state.store(DownloadState::Resumable);
        break;
    case TransferStatus::Complete:
        break;
    default:
        m_state.store(FailureState(m_bytesOnDisk.load()));
        break;
    }
}

bool BackgroundDownloader::CheckFile(const Data& data)
{
    bool passed = true;
    // The total that the client reported for this transfer, not the size given in data.
    const std::int64_t total = m_totalSize.load();
    if (total < 1)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Invalid expected size for " << data.path << " (" << total << ")");
    }
    else
    {
        const auto size = static_cast<std::int64_t>(boost::filesystem::file_size(data.path));
        m_bytesOnDisk.store(size);
        if (size != total)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "The size of " << data.path << " is " << size << " while " << total << " is expected");
            passed = false;
        }
    }

    // Cleared first, so that a file without an expected checksum does not show one from an earlier
    // download.
    std::string& stored = ChecksumSlot();
    stored.clear();
    if (!data.checksum.empty())
    {
        stored = ComputeFileChecksum(data.path);
        VELMORA_LOG(LogCategory, LogLevel::Debug, "Checksum : '" << stored << "'. Expected: '" << data.checksum << "'");
        if (stored != data.checksum)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error, "Bad checksum for " << data.path);
            passed = false;
        }
    }
    else
    {
        VELMORA_LOG(LogCategory, LogLevel::Warning, "No expected checksum for " << data.path << ". Can't verify download.");
    }

    // Hashing the file again for the signature is only worth it when the cheap checks passed.
    if (passed && !CheckSignature(data))
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Bad signature for " << data.path);
        passed = false;
    }
    return passed;
}

// Without a signature the file passes unless one is required. With one, it must decode, there must
// be keys, and VerifyFile must accept the file; failing any of these rejects the download, even
// when requireSignature is off.
bool BackgroundDownloader::CheckSignature(const Data& data)
{
    if (data.signature.empty())
    {
        if (data.requireSignature)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error, "No signature given for " << data.path);
            return false;
        }
        VELMORA_LOG(LogCategory, LogLevel::Warning,
                    "No signature for " << data.path << ". Can't verify who published it.");
        return true;
    }
    std::string raw;
    if (!Signing::DecodeSignature(data.signature, raw))
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Malformed signature for " << data.path);
        return false;
    }
    // A signed file must never pass unchecked, so having no keys is a failure, not a skip.
    if (!data.trustedKeys || data.trustedKeys->Empty())
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "No trusted release keys to verify " << data.path);
        return false;
    }
    // Logs nothing here, as CheckFile reports the bad signature.
    if (!data.trustedKeys->VerifyFile(data.path, raw))
        return false;
    VELMORA_LOG(LogCategory, LogLevel::Debug, "Signature verified for " << data.path);
    return true;
}

} // namespace Velmora::UpdateManager
