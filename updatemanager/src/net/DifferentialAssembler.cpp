#include "net/DifferentialAssembler.h"

#include "CLog.h"
#include "HideUrlCredentials.h"
#include "net/HttpClient.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <boost/filesystem/operations.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "download";

// Seed bytes are read, and handed on, in blocks of this size.
constexpr std::size_t CopyBlock = 1024 * 1024;
// Lines of a multipart body between two parts: a blank line and the boundary; a little more
// is tolerated, an endless stream of lines is not.
constexpr int MaxLinesBetweenParts = 8;
// Head lines of one part (Content-Type, Content-Range, perhaps a few more).
constexpr int MaxPartHeadLines = 16;
// A seed is cut on several threads only in parts of at least this size.
constexpr std::uint64_t MinSeedPart = 16 * 1024 * 1024;
// Answers in a row that bring nothing the file needs before the attempt is given up.
constexpr int MaxFruitlessAnswers = 2;
// Answers that do not complete the first range they were asked for, per attempt: a few for a
// server that joins or drops ranges now and then, and one more per eight ranges missing. Every
// other answer completes a range, so an attempt sends at most the ranges missing plus these.
constexpr int ShortAnswersAllowed = 4;
constexpr int RangesPerShortAnswer = 8;
// The least slack an answer has for bytes the file already has (a server's overlapping parts).
constexpr std::int64_t MinSkipSlack = 64 * 1024;

std::string HexOf(const unsigned char* digest, std::size_t size)
{
    std::ostringstream hex;
    for (std::size_t i = 0; i < size; ++i)
        hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(digest[i]);
    return hex.str();
}

bool Sha256(const char* data, std::size_t size, std::array<std::uint8_t, 32>& digest)
{
    unsigned int length = 0;
    return EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) == 1 && length == 32;
}

// "bytes FIRST-LAST/TOTAL", digits only.
bool ParseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last, std::int64_t& total)
{
    const std::string text = Poco::trim(value);
    if (Poco::icompare(text.substr(0, 6), "bytes ") != 0)
        return false;
    const std::size_t dash = text.find('-', 6);
    const std::size_t slash = text.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || dash > slash)
        return false;
    const auto number = [](const std::string& digits, std::int64_t& out) {
        Poco::Int64 parsed = 0;
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
            !Poco::NumberParser::tryParse64(digits, parsed))
            return false;
        out = parsed;
        return true;
    };
    return number(Poco::trim(text.substr(6, dash - 6)), first) &&
           number(Poco::trim(text.substr(dash + 1, slash - dash - 1)), last) &&
           number(Poco::trim(text.substr(slash + 1)), total);
}

// The boundary parameter of a multipart/byteranges Content-Type; empty for any other type.
std::string MultipartBoundary(const std::string& contentType)
{
    const std::string lower = Poco::toLower(contentType);
    if (lower.rfind("multipart/byteranges", 0) != 0)
        return std::string();
    const std::size_t at = lower.find("boundary=");
    if (at == std::string::npos)
        return std::string();
    std::string boundary = contentType.substr(at + 9);
    boundary = boundary.substr(0, boundary.find(';'));
    boundary = Poco::trim(boundary);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    return boundary;
}

} // namespace

// The body of an answer, read in large receives, with lines for the multipart framing.
class DifferentialAssembler::BodyReader
{
public:
    BodyReader(HttpClient& client, std::int64_t& read) : m_client(client), m_read(read), m_buffer(64 * 1024) {}

    // True when bytes are held; receives more when none are.
    bool Fill()
    {
        if (m_start < m_end)
            return true;
        m_start = 0;
        m_end = 0;
        if (!m_client.IsBodyPending())
            return false;
        m_end = m_client.ReadSome(m_buffer.data(), m_buffer.size());
        m_read += static_cast<std::int64_t>(m_end);
        return m_end > 0;
    }

    // A line without its line break; false at the end of the body or for an overlong line.
    bool ReadLine(std::string& line)
    {
        constexpr std::size_t MaxLine = 1024;
        line.clear();
        for (;;)
        {
            if (!Fill())
                return false;
            const char c = m_buffer[m_start++];
            if (c == '\n')
                break;
            if (line.size() == MaxLine)
                return false;
            line += c;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    }

    // Up to size bytes; 0 at the end of the body.
    std::size_t Read(char* out, std::size_t size)
    {
        if (!Fill())
            return 0;
        const std::size_t count = std::min(size, m_end - m_start);
        std::memcpy(out, m_buffer.data() + m_start, count);
        m_start += count;
        return count;
    }

private:
    HttpClient& m_client;
    std::int64_t& m_read;
    std::vector<char> m_buffer;
    std::size_t m_start = 0;
    std::size_t m_end = 0;
};

DifferentialAssembler::DifferentialAssembler(HttpClient& client, const std::atomic<bool>& run)
    : m_client(client), m_run(run)
{
}

DifferentialAssembler::~DifferentialAssembler()
{
    for (std::thread& thread : m_seedThreads)
    {
        if (thread.joinable())
            thread.join();
    }
}

void DifferentialAssembler::StartSeed(const ChunkIndex& header)
{
    boost::system::error_code error;
    const std::uint64_t size = boost::filesystem::file_size(m_seedPath, error);
    // Each part's first chunk or two differ from those of the whole: parts are kept large.
    const std::uint64_t parts =
        error ? 1
              : std::max<std::uint64_t>(
                    1, std::min<std::uint64_t>(std::max(1u, std::thread::hardware_concurrency()), size / MinSeedPart));
    const std::uint64_t partSize = error ? ~std::uint64_t(0) : (size + parts - 1) / parts;
    m_seedParts.assign(static_cast<std::size_t>(parts), ChunkIndex());
    m_seedResults.assign(static_cast<std::size_t>(parts), Result::Failure("not cut"));
    for (std::size_t part = 0; part < parts; ++part)
    {
        m_seedThreads.emplace_back([this, header, part, partSize] {
            m_seedResults[part] = ChunkIndex::OfFilePart(m_seedPath, header.parameters, header.hashLength,
                                                         part * partSize, partSize, m_seedParts[part], &m_run);
        });
    }
}

Result DifferentialAssembler::JoinSeed()
{
    for (std::thread& thread : m_seedThreads)
    {
        if (thread.joinable())
            thread.join();
    }
    m_seedThreads.clear();
    if (m_seedParts.empty())
        return Result::Failure("the kept installer was not cut");
    m_seedIndex = ChunkIndex();
    m_seedIndex.parameters = m_seedParts.front().parameters;
    m_seedIndex.hashLength = m_seedParts.front().hashLength;
    for (std::size_t part = 0; part < m_seedParts.size(); ++part)
    {
        if (!m_seedResults[part])
            return m_seedResults[part];
        m_seedIndex.chunks.insert(m_seedIndex.chunks.end(), m_seedParts[part].chunks.begin(),
                                  m_seedParts[part].chunks.end());
        m_seedIndex.totalSize += m_seedParts[part].totalSize;
    }
    m_seedParts.clear();
    return Result::Success();
}

void DifferentialAssembler::LoadKeptList(const std::string& path)
{
    m_checkSeed = false;
    if (path.empty())
        return;
    boost::system::error_code listError;
    boost::system::error_code seedError;
    const std::uintmax_t size = boost::filesystem::file_size(path, listError);
    const std::uintmax_t seedSize = boost::filesystem::file_size(m_seedPath, seedError);
    std::string bytes;
    Result loaded = listError || seedError || size > ChunkIndex::MaxEncodedSize
                        ? Result::Failure("unreadable or too large")
                        : Result::Success();
    if (loaded)
    {
        bytes.resize(static_cast<std::size_t>(size));
        std::ifstream in(path, std::ios::binary);
        if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
            loaded = Result::Failure("unreadable");
    }
    if (loaded)
        loaded = ChunkIndex::Parse(bytes, m_seedIndex);
    if (loaded && m_seedIndex.totalSize != seedSize)
        loaded = Result::Failure("it is for a file of " + std::to_string(m_seedIndex.totalSize) + " bytes");
    if (!loaded)
    {
        VELMORA_LOG(LogCategory, LogLevel::Notice,
                    "The kept chunk list " << path << " is not used (" << loaded.reason << "): cutting the seed");
        m_seedIndex = ChunkIndex();
        return;
    }
    m_checkSeed = true;
    VELMORA_LOG(LogCategory, LogLevel::Info, "Using the kept chunk list " << path << " of " << m_seedPath);
}

bool DifferentialAssembler::KeptListFits(const ChunkIndex& header) const
{
    return m_checkSeed && m_seedIndex.parameters == header.parameters && m_seedIndex.hashLength == header.hashLength;
}

Result DifferentialAssembler::Prepare(const std::string& indexUrl, std::uint64_t indexSize,
                                      const std::string& indexSha256, const std::string& seedPath,
                                      const std::string& seedChunksPath, std::int64_t fileSize)
{
    m_seedPath = seedPath;
    LoadKeptList(seedChunksPath);
    const Result fetched = FetchIndex(indexUrl, indexSize, indexSha256, fileSize);
    if (fetched && m_checkSeed && !KeptListFits(m_index))
    {
        VELMORA_LOG(LogCategory, LogLevel::Notice,
                    "The kept chunk list of " << seedPath << " was cut otherwise than the new index: cutting the seed");
        m_checkSeed = false;
        if (m_seedThreads.empty())
            StartSeed(m_index);
    }
    const Result seed = m_checkSeed ? Result::Success() : JoinSeed();
    if (!fetched)
        return fetched;
    if (!seed)
        return Result::Failure("cannot chunk the kept installer " + seedPath + ": " + seed.reason);
    if (!(m_seedIndex.parameters == m_index.parameters) || m_seedIndex.hashLength != m_index.hashLength)
        return Result::Failure("the kept installer was not chunked as the index says");
    return Result::Success();
}

Result DifferentialAssembler::FetchIndex(const std::string& indexUrl, std::uint64_t indexSize,
                                         const std::string& indexSha256, std::int64_t fileSize)
{
    m_fileSize = fileSize;
    if (indexSize > ChunkIndex::MaxEncodedSize)
        return Result::Failure("the chunk index is described as " + std::to_string(indexSize) +
                               " bytes, more than the " + std::to_string(ChunkIndex::MaxEncodedSize) + " accepted");
    std::string bytes;
    Result fetched = ReceiveIndex(indexUrl, indexSize, bytes);
    if (fetched && bytes.size() != indexSize)
        fetched = Result::Failure("the chunk index has " + std::to_string(bytes.size()) + " bytes, not the " +
                                  std::to_string(indexSize) + " described");
    std::array<std::uint8_t, 32> digest{};
    if (fetched && (!Sha256(bytes.data(), bytes.size(), digest) || HexOf(digest.data(), digest.size()) != indexSha256))
        fetched = Result::Failure("the chunk index's SHA-256 is not the one described");
    if (fetched)
        fetched = ChunkIndex::Parse(bytes, m_index);
    if (fetched && m_index.totalSize != static_cast<std::uint64_t>(fileSize))
        fetched = Result::Failure("the chunk index is for a file of " + std::to_string(m_index.totalSize) +
                                  " bytes, not " + std::to_string(fileSize));
    if (fetched)
        m_indexBytes = std::move(bytes);
    return fetched;
}

Result DifferentialAssembler::ReceiveIndex(const std::string& url, std::uint64_t size, std::string& bytes)
{
    m_client.SetResumeOffset(0);
    m_client.Request(url, {});
    ++m_requests;
    if (!m_client.IsSuccess())
        return Result::Failure("cannot fetch the chunk index: " + m_client.GetFailureReason());
    if (m_client.GetStatusCode() != 200)
    {
        m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
        return Result::Failure("the chunk index was answered with " + std::to_string(m_client.GetStatusCode()));
    }
    if (m_client.GetContentLength() > static_cast<std::int64_t>(size))
    {
        m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
        return Result::Failure("the chunk index is longer than the " + std::to_string(size) + " bytes described");
    }
    std::vector<char> buffer(64 * 1024);
    bool seedStarted = false;
    while (m_client.IsBodyPending())
    {
        const std::size_t count = m_client.ReadSome(buffer.data(), buffer.size());
        if (count == 0)
            break;
        if (bytes.size() + count > size)
        {
            m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
            return Result::Failure("the chunk index is longer than the " + std::to_string(size) + " bytes described");
        }
        bytes.append(buffer.data(), count);
        // The seed is cut with the index's parameters as soon as they are known, beside the
        // rest of the index.
        ChunkIndex header;
        if (!seedStarted && bytes.size() >= ChunkIndex::HeaderSize && ChunkIndex::ParseHeader(bytes, header))
        {
            seedStarted = true;
            if (!m_seedPath.empty() && !KeptListFits(header))
                StartSeed(header);
        }
    }
    if (m_client.GetStatus() != TransferStatus::Complete)
        return Result::Failure("the chunk index did not arrive whole: " + m_client.GetFailureReason());
    return Result::Success();
}

std::int64_t DifferentialAssembler::VerifiedPrefix(const std::string& path) const
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 0;
    std::vector<char> buffer(m_index.parameters.maxSize);
    std::int64_t prefix = 0;
    for (const ChunkIndex::Chunk& chunk : m_index.chunks)
    {
        if (!in.read(buffer.data(), chunk.length))
            break;
        std::array<std::uint8_t, 32> digest{};
        if (!Sha256(buffer.data(), chunk.length, digest) ||
            std::memcmp(digest.data(), chunk.hash.data(), m_index.hashLength) != 0)
            break;
        prefix = static_cast<std::int64_t>(chunk.offset + chunk.length);
    }
    return prefix;
}

void DifferentialAssembler::Plan(std::int64_t from)
{
    std::unordered_map<std::string, std::int64_t> inSeed;
    inSeed.reserve(m_seedIndex.chunks.size());
    for (const ChunkIndex::Chunk& chunk : m_seedIndex.chunks)
        inSeed.emplace(m_seedIndex.KeyOf(chunk), static_cast<std::int64_t>(chunk.offset));
    m_segments.clear();
    for (const ChunkIndex::Chunk& chunk : m_index.chunks)
    {
        const auto offset = static_cast<std::int64_t>(chunk.offset);
        if (offset + chunk.length <= from)
            continue;
        const auto found = inSeed.find(m_index.KeyOf(chunk));
        Segment segment{offset, chunk.length, found == inSeed.end() ? -1 : found->second};
        if (!m_segments.empty())
        {
            Segment& previous = m_segments.back();
            // Neighbours are joined: one range per run of missing chunks, one read per run of
            // chunks that follow each other in the seed too.
            if (previous.Fetched() == segment.Fetched() &&
                (segment.Fetched() || previous.seedOffset + previous.length == segment.seedOffset))
            {
                previous.length += segment.length;
                continue;
            }
        }
        m_segments.push_back(segment);
    }
    m_current = 0;
    m_position = from;
}

std::int64_t DifferentialAssembler::DeliveredChunksEnd() const
{
    const auto& chunks = m_index.chunks;
    // The first chunk that does not end within what was delivered.
    const auto after = std::upper_bound(
        chunks.begin(), chunks.end(), static_cast<std::uint64_t>(m_position),
        [](std::uint64_t at, const ChunkIndex::Chunk& chunk) { return at < chunk.offset + chunk.length; });
    return after == chunks.begin() ? 0 : static_cast<std::int64_t>(std::prev(after)->offset + std::prev(after)->length);
}

void DifferentialAssembler::Advance(std::int64_t bytes)
{
    m_position += bytes;
    while (m_current < m_segments.size() && m_segments[m_current].End() <= m_position)
        ++m_current;
}

DifferentialAssembler::End DifferentialAssembler::Abandon(std::string why)
{
    m_why = std::move(why);
    return End::Abandoned;
}

DifferentialAssembler::End DifferentialAssembler::Assemble(const std::string& fileUrl, std::int64_t from,
                                                           const Append& append)
{
    Plan(from);
    std::int64_t toFetch = 0;
    int runs = 0;
    for (const Segment& segment : m_segments)
    {
        if (segment.Fetched())
        {
            toFetch += segment.length;
            ++runs;
        }
    }
    VELMORA_LOG(LogCategory, LogLevel::Info,
                "Differential download from byte " << from << " of " << m_fileSize << ": "
                                                   << (m_fileSize - from - toFetch) << " bytes from " << m_seedPath
                                                   << ", " << toFetch << " to fetch in " << runs << " ranges");
    int fruitless = 0;
    int shortAnswers = 0;
    const int shortAllowed = ShortAnswersAllowed + runs / RangesPerShortAnswer;
    while (m_position < m_fileSize)
    {
        if (!m_run.load())
            return End::Stopped;
        if (m_current >= m_segments.size())
            return Abandon("the chunk index does not cover the file");
        const Segment& segment = m_segments[m_current];
        if (!segment.Fetched())
        {
            if (CopyUpTo(segment.End(), append) == Copy::Failed)
                return End::Abandoned;
            continue;
        }
        const std::int64_t before = m_position;
        const std::int64_t firstAskedEnd = segment.End();
        if (const End end = RequestRanges(fileUrl, append); end != End::Assembled)
            return end;
        if (m_position == before && ++fruitless >= MaxFruitlessAnswers)
            return Abandon("the server does not send the ranges asked for");
        if (m_position != before)
            fruitless = 0;
        // An answer that brings a little each time would keep the download going for ever.
        if (m_position < firstAskedEnd && ++shortAnswers > shortAllowed)
            return Abandon("the server's range answers bring too little: " + std::to_string(shortAnswers) +
                           " of them did not complete the first range asked for (" + std::to_string(m_requests) +
                           " requests)");
    }
    return End::Assembled;
}

std::int64_t DifferentialAssembler::SeedBlockEnd(std::int64_t seedFrom, std::int64_t seedLimit) const
{
    const std::int64_t end = std::min<std::int64_t>(seedLimit, seedFrom + static_cast<std::int64_t>(CopyBlock));
    if (!m_checkSeed || end == seedLimit)
        return end;
    // The chunk that holds the block's last byte: the block stops before it, or, when it is the
    // block's only chunk, at its end.
    const auto& chunks = m_seedIndex.chunks;
    auto holder = std::upper_bound(chunks.begin(), chunks.end(), static_cast<std::uint64_t>(end - 1),
                                   [](std::uint64_t at, const ChunkIndex::Chunk& chunk) { return at < chunk.offset; });
    if (holder == chunks.begin())
        return end;
    --holder;
    const auto holderEnd = static_cast<std::int64_t>(holder->offset + holder->length);
    if (holderEnd == end)
        return end;
    if (static_cast<std::int64_t>(holder->offset) > seedFrom)
        return static_cast<std::int64_t>(holder->offset);
    return std::min(seedLimit, holderEnd);
}

bool DifferentialAssembler::SeedBytesMatchList(std::int64_t seedOffset, const char* bytes, std::size_t size) const
{
    // Chunks cut short at the block's edges (a copy that starts or stops inside one, after a
    // server's odd ranges) cannot be checked here; the file's own checks still cover them.
    const auto& chunks = m_seedIndex.chunks;
    auto chunk = std::lower_bound(chunks.begin(), chunks.end(), static_cast<std::uint64_t>(seedOffset),
                                  [](const ChunkIndex::Chunk& c, std::uint64_t at) { return c.offset < at; });
    const auto end = static_cast<std::uint64_t>(seedOffset) + size;
    for (; chunk != chunks.end() && chunk->offset + chunk->length <= end; ++chunk)
    {
        std::array<std::uint8_t, 32> digest{};
        if (!Sha256(bytes + (chunk->offset - static_cast<std::uint64_t>(seedOffset)), chunk->length, digest) ||
            std::memcmp(digest.data(), chunk->hash.data(), m_seedIndex.hashLength) != 0)
            return false;
    }
    return true;
}

DifferentialAssembler::Copy DifferentialAssembler::CopyUpTo(std::int64_t limit, const Append& append)
{
    std::ifstream seed;
    std::vector<char> buffer;
    while (m_position < limit)
    {
        if (m_current >= m_segments.size() || m_segments[m_current].Fetched())
            return Copy::FetchFirst;
        const Segment& segment = m_segments[m_current];
        const std::int64_t end = std::min(limit, segment.End());
        if (!seed.is_open())
        {
            seed.rdbuf()->pubsetbuf(nullptr, 0);
            seed.open(m_seedPath, std::ios::binary);
            // A kept list's chunks are checked whole: one may be longer than a block.
            buffer.resize(std::max<std::size_t>(CopyBlock, m_seedIndex.parameters.maxSize));
        }
        const std::int64_t shift = segment.seedOffset - segment.offset;
        seed.seekg(m_position + shift);
        while (m_position < end)
        {
            const auto want =
                static_cast<std::streamsize>(SeedBlockEnd(m_position + shift, end + shift) - (m_position + shift));
            if (!seed.read(buffer.data(), want))
            {
                m_why = "cannot read the kept installer " + m_seedPath;
                return Copy::Failed;
            }
            if (m_checkSeed && !SeedBytesMatchList(m_position + shift, buffer.data(), static_cast<std::size_t>(want)))
            {
                m_why = "the kept installer " + m_seedPath + " is not what its kept chunk list says";
                return Copy::Failed;
            }
            if (!append(buffer.data(), static_cast<std::size_t>(want)))
            {
                m_why = "cannot write the file";
                return Copy::Failed;
            }
            m_bytesCopied += want;
            Advance(want);
        }
    }
    return Copy::Done;
}

DifferentialAssembler::End DifferentialAssembler::RequestRanges(const std::string& fileUrl, const Append& append)
{
    std::string value = "bytes=";
    int asked = 0;
    // Where the last range asked ends: once the file is there, the rest of the answer is not read.
    std::int64_t askedEnd = m_position;
    std::int64_t largestAsked = 0;
    for (std::size_t i = m_current; i < m_segments.size(); ++i)
    {
        const Segment& segment = m_segments[i];
        if (!segment.Fetched())
            continue;
        const std::int64_t from = std::max(segment.offset, m_position);
        const std::string range = std::to_string(from) + "-" + std::to_string(segment.End() - 1);
        if (asked > 0 && (!m_multipleRanges || value.size() + 1 + range.size() > MaxRangeHeader))
            break;
        value += (asked > 0 ? "," : "") + range;
        ++asked;
        askedEnd = segment.End();
        largestAsked = std::max(largestAsked, segment.End() - from);
    }
    // One part's worth of bytes the file has may come again (a server's overlapping parts); more
    // is a server re-sending what it sent, and the answer is dropped.
    m_skipSlack = std::max(largestAsked, MinSkipSlack);
    m_client.SetResumeOffset(0);
    m_client.Request(fileUrl, {{"Range", value}});
    ++m_requests;
    if (!m_client.IsSuccess())
    {
        if (!m_run.load())
            return End::Stopped;
        const TransferStatus status = m_client.GetStatus();
        if (status == TransferStatus::ConnectionFailed || status == TransferStatus::Interrupted)
        {
            m_why = m_client.GetFailureReason();
            return End::Interrupted;
        }
        return Abandon("the server refused a range request: " + m_client.GetFailureReason());
    }
    const int code = m_client.GetStatusCode();
    if (code != 206)
    {
        m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
        if (code == 200 && asked > 1)
        {
            VELMORA_LOG(LogCategory, LogLevel::Info,
                        "The server answers several ranges with the whole file: one range per request from now");
            m_multipleRanges = false;
            return End::Assembled;
        }
        return Abandon(code == 200 ? "the server ignores range requests"
                                   : "the server answered a range request with " + std::to_string(code));
    }

    BodyReader body(m_client, m_bytesRead);
    const std::string boundary = MultipartBoundary(m_client.GetContentType());
    if (boundary.empty())
    {
        std::int64_t first = 0;
        std::int64_t last = 0;
        std::int64_t total = 0;
        if (!ParseContentRange(m_client.GetContentRange(), first, last, total))
        {
            m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
            return Abandon("bad Content-Range in a range answer: " + m_client.GetContentRange());
        }
        if (asked > 1)
        {
            VELMORA_LOG(LogCategory, LogLevel::Info,
                        "The server answers several ranges with one: one range per request from now");
            m_multipleRanges = false;
        }
        const End end = ReadPart(body, first, last, total, askedEnd, append);
        // Reaching the end of the body lets the connection serve the next request.
        if (end == End::Assembled && m_client.IsBodyPending())
            m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
        return end;
    }

    const std::string delimiter = "--" + boundary;
    std::string line;
    // A server may join ranges into fewer parts, never send more: an endless stream of parts
    // that bring nothing must not hold the download.
    for (int parts = 0;; ++parts)
    {
        if (parts > asked)
        {
            m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
            return Abandon("more parts than ranges asked for in a multipart answer");
        }
        int skipped = 0;
        while (body.ReadLine(line) && line != delimiter && line != delimiter + "--")
        {
            if (++skipped > MaxLinesBetweenParts)
                return Abandon("a malformed multipart answer to a range request");
        }
        if (line == delimiter + "--")
            break;
        if (line != delimiter)
        {
            // The body ended between parts.
            if (m_client.GetStatus() == TransferStatus::Interrupted || m_client.IsAborted())
            {
                m_why = m_client.GetFailureReason();
                return m_run.load() ? End::Interrupted : End::Stopped;
            }
            return Abandon("a multipart answer to a range request without its last boundary");
        }
        std::string range;
        int lines = 0;
        while (body.ReadLine(line) && !line.empty())
        {
            if (++lines > MaxPartHeadLines)
                return Abandon("a malformed multipart answer to a range request");
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && Poco::icompare(Poco::trim(line.substr(0, colon)), "content-range") == 0)
                range = line.substr(colon + 1);
        }
        std::int64_t first = 0;
        std::int64_t last = 0;
        std::int64_t total = 0;
        if (!ParseContentRange(range, first, last, total))
        {
            m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
            return Abandon("bad Content-Range in a multipart answer: " + range);
        }
        if (const End end = ReadPart(body, first, last, total, askedEnd, append); end != End::Assembled)
            return end;
        // Every range asked for is in: the rest (more parts, a part running on) is not read.
        if (m_position >= askedEnd)
        {
            if (m_client.IsBodyPending())
                m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
            return End::Assembled;
        }
        // The server left a range out: the answer was dropped, the next request asks again.
        if (m_position <= last)
            return End::Assembled;
    }
    // An epilogue, or parts not read: the connection cannot serve another request.
    if (body.Fill())
        m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
    return End::Assembled;
}

DifferentialAssembler::End DifferentialAssembler::ReadPart(BodyReader& body, std::int64_t first, std::int64_t last,
                                                           std::int64_t total, std::int64_t askedEnd,
                                                           const Append& append)
{
    if (total != m_fileSize || first < 0 || last < first || last >= m_fileSize)
    {
        m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
        return Abandon("a range answer for bytes " + std::to_string(first) + "-" + std::to_string(last) + " of " +
                       std::to_string(total) + ", not of the " + std::to_string(m_fileSize) + "-byte file");
    }
    // The bytes before the part come from the seed; a range the server left out ends this
    // answer, and the next request asks for it again.
    if (first > m_position)
    {
        const Copy copied = CopyUpTo(first, append);
        // Reading the seed was the updater's time, not the server's.
        m_client.RestartProgressWindow();
        switch (copied)
        {
        case Copy::Done:
            break;
        case Copy::FetchFirst:
            m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
            return End::Assembled;
        case Copy::Failed:
            m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
            return End::Abandoned;
        }
    }
    // Bytes the file already has (a server that joined or repeated ranges) are skipped, within
    // the answer's slack.
    std::int64_t skip = std::max<std::int64_t>(0, m_position - first);
    if (skip > m_skipSlack)
    {
        m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
        return End::Assembled;
    }
    m_skipSlack -= skip;
    // Nothing past what was asked is read; the caller drops the rest of the answer.
    std::int64_t left = std::min(last, askedEnd - 1) - first + 1;
    std::vector<char> buffer(64 * 1024);
    while (left > 0)
    {
        if (!m_run.load())
        {
            m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
            return End::Stopped;
        }
        const std::size_t count =
            body.Read(buffer.data(),
                      static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size()))));
        if (count == 0)
        {
            if (!m_run.load())
                return End::Stopped;
            m_why = m_client.GetFailureReason().empty() ? "the range answer ended early" : m_client.GetFailureReason();
            return End::Interrupted;
        }
        left -= static_cast<std::int64_t>(count);
        const auto skipped = static_cast<std::size_t>(std::min<std::int64_t>(skip, static_cast<std::int64_t>(count)));
        skip -= static_cast<std::int64_t>(skipped);
        const std::size_t used = count - skipped;
        if (used == 0)
            continue;
        if (!append(buffer.data() + skipped, used))
        {
            m_client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
            return Abandon("cannot write the file");
        }
        m_bytesFetched += static_cast<std::int64_t>(used);
        Advance(static_cast<std::int64_t>(used));
    }
    return End::Assembled;
}

} // namespace Velmora::UpdateManager
