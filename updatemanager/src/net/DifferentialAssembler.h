#pragma once

#include "Result.h"
#include "chunks/ChunkIndex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Velmora::UpdateManager
{

class HttpClient;

// Builds a file from the chunks of a seed (the previous installer) that its published chunk
// index names, and from Range requests for the rest, in file order: several ranges per request
// where the server answers them as multipart/byteranges, one per request where it does not.
// It only delivers bytes; the caller writes them, checks the finished file as any download, and
// downloads the whole file whenever this ends in Abandoned.
class DifferentialAssembler
{
public:
    enum class End
    {
        // Every byte up to the index's total was delivered.
        Assembled,
        // The connection broke or timed out: what was delivered is good, the rest may follow later.
        Interrupted,
        // The run flag was cleared.
        Stopped,
        // The server or the index cannot serve a differential download (Why says why).
        Abandoned,
    };

    // Takes bytes for the file at the current end; false stops the work (a failed write).
    using Append = std::function<bool(const char* bytes, std::size_t size)>;

    // A Range value longer than this is split over several requests: nginx's default header
    // buffer holds 8 KiB, POCO's servers take values of up to 8192 bytes.
    static constexpr std::size_t MaxRangeHeader = 6000;

    DifferentialAssembler(HttpClient& client, const std::atomic<bool>& run);
    ~DifferentialAssembler();

    DifferentialAssembler(const DifferentialAssembler&) = delete;
    DifferentialAssembler& operator=(const DifferentialAssembler&) = delete;

    // Fetches the index (no more than indexSize bytes, its SHA-256 checked) and finds the seed's
    // chunks: from seedChunksPath, the seed's own index kept beside it, when that is whole, of
    // the seed's size and cut as the new index is; else by chunking the seed with the index's
    // parameters while the rest of the index arrives. Fails when the index is not the one
    // described, is malformed or is for a file of another size than fileSize.
    Result Prepare(const std::string& indexUrl, std::uint64_t indexSize, const std::string& indexSha256,
                   const std::string& seedPath, const std::string& seedChunksPath, std::int64_t fileSize);

    // Fetches the index alone, checked as Prepare checks it: for a whole download whose file
    // becomes the next update's seed, with the index as its chunk list.
    Result FetchIndex(const std::string& indexUrl, std::uint64_t indexSize, const std::string& indexSha256,
                      std::int64_t fileSize);

    // Bytes at the start of the file at path that are the index's leading chunks: what an
    // earlier run assembled (or downloaded) and can keep. Always a chunk boundary.
    std::int64_t VerifiedPrefix(const std::string& path) const;

    // Delivers the file's bytes from offset from (a chunk boundary) to its end, in order.
    End Assemble(const std::string& fileUrl, std::int64_t from, const Append& append);

    const std::string& Why() const { return m_why; }
    // The index as fetched, once Prepare or FetchIndex succeeded.
    const std::string& IndexBytes() const { return m_indexBytes; }
    std::int64_t BytesFetched() const { return m_bytesFetched; }
    // Body bytes of the range answers read, framing and bytes not used included.
    std::int64_t BytesRead() const { return m_bytesRead; }
    // Where the last whole chunk delivered ends: what the next attempt can keep.
    std::int64_t DeliveredChunksEnd() const;
    std::int64_t BytesCopied() const { return m_bytesCopied; }
    // Requests sent, the index's included.
    int Requests() const { return m_requests; }

private:
    struct Segment
    {
        std::int64_t offset = 0;
        std::int64_t length = 0;
        // Where the bytes are in the seed; -1: they must be fetched.
        std::int64_t seedOffset = -1;
        std::int64_t End() const { return offset + length; }
        bool Fetched() const { return seedOffset < 0; }
    };
    class BodyReader;
    enum class Copy
    {
        Done,
        // A segment to fetch comes first.
        FetchFirst,
        // The seed could not be read or the bytes not written (Why says which).
        Failed,
    };

    // Receives the index's bytes, starting the seed's cut as soon as its header is in.
    Result ReceiveIndex(const std::string& url, std::uint64_t size, std::string& bytes);
    // Takes the seed's kept chunk list when it is whole and of the seed's size.
    void LoadKeptList(const std::string& path);
    // Whether the kept list was cut as an index with this header says.
    bool KeptListFits(const ChunkIndex& header) const;
    // Where a block of seed bytes that starts at seedFrom ends, at most at seedLimit: up to
    // CopyBlock bytes, at a chunk's end when the kept list is checked.
    std::int64_t SeedBlockEnd(std::int64_t seedFrom, std::int64_t seedLimit) const;
    // Whether the kept list's chunks wholly inside bytes (read at seedOffset) are those bytes.
    bool SeedBytesMatchList(std::int64_t seedOffset, const char* bytes, std::size_t size) const;
    void Plan(std::int64_t from);
    // Copies seed bytes up to limit.
    Copy CopyUpTo(std::int64_t limit, const Append& append);
    // Sends one request for the ranges from segment first on; how it ended.
    End RequestRanges(const std::string& fileUrl, const Append& append);
    // Reads the part's bytes up to the end of what was asked (askedEnd, exclusive); bytes the
    // file has already are skipped while the answer's slack lasts.
    End ReadPart(BodyReader& body, std::int64_t first, std::int64_t last, std::int64_t total, std::int64_t askedEnd,
                 const Append& append);
    End Abandon(std::string why);
    void Advance(std::int64_t bytes);
    // Cuts the seed in parts, one thread each, beside the fetch of the index.
    void StartSeed(const ChunkIndex& header);
    // Waits for the parts and joins them into the seed's index.
    Result JoinSeed();

    HttpClient& m_client;
    const std::atomic<bool>& m_run;
    ChunkIndex m_index;
    std::int64_t m_fileSize = 0;
    std::string m_indexBytes;
    std::string m_seedPath;
    ChunkIndex m_seedIndex;
    // The seed's chunks come from its kept list rather than from cutting it now: each chunk is
    // checked as it is copied, so a list that does not describe the seed ends the attempt.
    bool m_checkSeed = false;
    std::vector<ChunkIndex> m_seedParts;
    std::vector<Result> m_seedResults;
    std::vector<std::thread> m_seedThreads;
    std::vector<Segment> m_segments;
    std::size_t m_current = 0;
    std::int64_t m_position = 0;
    bool m_multipleRanges = true;
    std::string m_why;
    std::int64_t m_bytesFetched = 0;
    std::int64_t m_bytesCopied = 0;
    std::int64_t m_bytesRead = 0;
    // Bytes the current answer may still re-send that the file has already.
    std::int64_t m_skipSlack = 0;
    int m_requests = 0;
};

} // namespace Velmora::UpdateManager
