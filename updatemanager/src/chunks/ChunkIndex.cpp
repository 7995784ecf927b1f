/*
 * Reads, writes and builds an index that describes a file as consecutive chunks, each with a
 * length and a shortened SHA-256 hash. Parse has ParseHeader check the fixed fields before it
 * reads the entries, and Serialize writes the same layout, so offsets and widths must change in
 * all three together. Chunk offsets are not stored; Parse rebuilds them by adding up the lengths.
 * OfFile and OfFilePart build an index by cutting file data with GearChunker. The functions that
 * fill an index empty it first and assign it only on success, so a failure leaves no partial
 * result.
 */
#include "chunks/ChunkIndex.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace Velmora::UpdateManager
{

namespace
{

// Little-endian fields, whatever the machine.
std::uint64_t ReadLittle(const std::string& bytes, std::size_t at, std::size_t width)
{
    // The bytes 0x34 0x12 give 0x1234. The cast to uint8_t keeps a char of 0x80 or more from being
    // sign-extended over the higher bytes. The caller must make sure that at + width lies within
    // the string.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    return value;
}

void WriteLittle(std::string& bytes, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool Sha256(const std::uint8_t* data, std::size_t size, std::array<std::uint8_t, 32>& digest)
{
    unsigned int length = 0;
    return EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) == 1 && length == 32;
}

} // namespace

Result ChunkIndex::ParseHeader(const std::string& bytes, ChunkIndex& index)
{
    index = ChunkIndex();
    if (bytes.size() < HeaderSize)
        return Result::Failure("the chunk index is shorter than its header");
    if (std::memcmp(bytes.data(), Magic, sizeof Magic) != 0)
        return Result::Failure("the chunk index does not start with its magic");
    if (ReadLittle(bytes, 8, 2) != Version)
        return Result::Failure("the chunk index has version " + std::to_string(ReadLittle(bytes, 8, 2)));
    if (ReadLittle(bytes, 10, 1) != GearAlgorithm)
        return Result::Failure("the chunk index names an unknown chunking algorithm");
    ChunkIndex read;
    read.hashLength = static_cast<std::uint8_t>(ReadLittle(bytes, 11, 1));
    // Parse copies this many bytes into each chunk's fixed-size hash array, so the value must be
    // bounded before any entry is read.
    if (read.hashLength < MinHashLength || read.hashLength > MaxHashLength)
        return Result::Failure("the chunk index keeps " + std::to_string(read.hashLength) + " hash bytes");
    read.parameters.minSize = static_cast<std::uint32_t>(ReadLittle(bytes, 12, 4));
    read.parameters.averageSize = static_cast<std::uint32_t>(ReadLittle(bytes, 16, 4));
    read.parameters.maxSize = static_cast<std::uint32_t>(ReadLittle(bytes, 20, 4));
    if (!GearChunker::AreUsable(read.parameters))
        return Result::Failure("the chunk index names unusable chunk sizes");
    read.totalSize = ReadLittle(bytes, 24, 8);
    index = read;
    return Result::Success();
}

Result ChunkIndex::Parse(const std::string& bytes, ChunkIndex& index)
{
    index = ChunkIndex();
    if (bytes.size() > MaxEncodedSize)
        return Result::Failure("the chunk index is larger than " + std::to_string(MaxEncodedSize) + " bytes");
    ChunkIndex read;
    if (Result header = ParseHeader(bytes, read); !header)
        return header;
    const std::uint64_t count = ReadLittle(bytes, 32, 8);
    const std::size_t entrySize = 4 + read.hashLength;
    const std::size_t body = bytes.size() - HeaderSize;
    // The count comes from the file, so it is compared with a quotient instead of being
    // multiplied, which could overflow. With 16 hash bytes an entry takes 20, and a body of 60
    // bytes needs a count of exactly 3. This also limits the resize below to what the input really
    // holds.
    if (body % entrySize != 0 || count != body / entrySize)
        return Result::Failure("the chunk index's entries do not fill it");
    if ((count == 0) != (read.totalSize == 0))
        return Result::Failure("the chunk index's entries do not add up to its total");
    read.chunks.resize(static_cast<std::size_t>(count));
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < read.chunks.size(); ++i)
    {
        const std::size_t at = HeaderSize + i * entrySize;
        Chunk& chunk = read.chunks[i];
        chunk.length = static_cast<std::uint32_t>(ReadLittle(bytes, at, 4));
        const bool last = i + 1 == read.chunks.size();
        // The last chunk may be shorter than the minimum, because the end of the data cuts it off.
        if (chunk.length == 0 || chunk.length > read.parameters.maxSize ||
            (!last && chunk.length < read.parameters.minSize))
            return Result::Failure("chunk " + std::to_string(i) + " of the chunk index has length " +
                                   std::to_string(chunk.length));
        // The offset never exceeds the total here, so the subtraction cannot wrap. With a total of
        // 100 and an offset of 90, a length of 20 is refused because only 10 bytes remain.
        if (chunk.length > read.totalSize - offset)
            return Result::Failure("the chunk index's entries run past its total");
        chunk.offset = offset;
        offset += chunk.length;
        std::memcpy(chunk.hash.data(), bytes.data() + at + 4, read.hashLength);
    }
    if (offset != read.totalSize)
        return Result::Failure("the chunk index's entries do not add up to its total");
    index = std::move(read);
    return Result::Success();
}

std::string ChunkIndex::Serialize() const
{
    // The explicit length writes exactly the bytes that ParseHeader compares, without relying on a
    // terminator.
    std::string bytes(Magic, sizeof Magic);
    WriteLittle(bytes, Version, 2);
    WriteLittle(bytes, GearAlgorithm, 1);
    WriteLittle(bytes, hashLength, 1);
    WriteLittle(bytes, parameters.minSize, 4);
    WriteLittle(bytes, parameters.averageSize, 4);
    WriteLittle(bytes, parameters.maxSize, 4);
    WriteLittle(bytes, totalSize, 8);
    WriteLittle(bytes, chunks.size(), 8);
    bytes.reserve(bytes.size() + chunks.size() * (4 + hashLength));
    for (const Chunk& chunk : chunks)
    {
        WriteLittle(bytes, chunk.length, 4);
        bytes.append(reinterpret_cast<const char*>(chunk.hash.data()), hashLength);
    }
    return bytes;
}

std::string ChunkIndex::KeyOf(const Chunk& chunk) const
{
    // The length is part of the key, so chunks of different lengths stay distinct even when their
    // shortened hashes agree.
    std::string key(reinterpret_cast<const char*>(chunk.hash.data()), hashLength);
    WriteLittle(key, chunk.length, 4);
    return key;
}

Result ChunkIndex::OfFile(const std::string& path, const ChunkParameters& parameters, std::uint8_t hashLength,
                          ChunkIndex& index, const std::atomic<bool>* keepGoing)
{
    // The largest possible length stands for "up to the end of the file".
    return OfFilePart(path, parameters, hashLength, 0, ~std::uint64_t(0), index, keepGoing);
}

Result ChunkIndex::OfFilePart(const std::string& path, const ChunkParameters& parameters, std::uint8_t hashLength,
                              std::uint64_t first, std::uint64_t length, ChunkIndex& index,
                              const std::atomic<bool>* keepGoing)
{
    index = ChunkIndex();
    if (!GearChunker::AreUsable(parameters) || hashLength < MinHashLength || hashLength > MaxHashLength)
        return Result::Failure("unusable chunk parameters");
    std::ifstream in;
    // The stream's own buffer is turned off before the file is opened, since the large reads below
    // go straight into the vector.
    in.rdbuf()->pubsetbuf(nullptr, 0);
    in.open(path, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(first)))
        return Result::Failure("cannot read " + path);
    ChunkIndex built;
    built.parameters = parameters;
    built.hashLength = hashLength;
    const GearChunker chunker(parameters);
    // Large reads, and room for a whole chunk after any cut.
    const std::size_t capacity = std::max<std::size_t>(4 * 1024 * 1024, 2 * parameters.maxSize);
    std::vector<std::uint8_t> buffer(capacity);
    std::size_t start = 0;
    std::size_t end = 0;
    bool atEnd = false;
    std::uint64_t left = length;
    // Offsets count from the start of the file, not of the part, whereas totalSize covers just the
    // part.
    std::uint64_t offset = first;
    for (;;)
    {
        // The chunker must see a full maximum-size window unless the data ends; otherwise cuts
        // would depend on where a read stopped. With a maximum of 1 MiB and 0.5 MiB left at the
        // end of a 4 MiB buffer, that rest moves to the front and up to 3.5 MiB are read behind
        // it. A short read simply comes round again.
        if (!atEnd && end - start < parameters.maxSize)
        {
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            end -= start;
            start = 0;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - end, left));
            in.read(reinterpret_cast<char*>(buffer.data() + end), static_cast<std::streamsize>(want));
            const auto got = static_cast<std::size_t>(in.gcount());
            // Reaching the end sets eof and fail but not bad, so a short final read is no error.
            if (in.bad())
                return Result::Failure("cannot read " + path);
            end += got;
            left -= got;
            atEnd = in.eof() || left == 0;
            continue;
        }
        if (start == end)
            break;
        // The flag is tested once per chunk; a null pointer means that the run cannot be stopped.
        if (keepGoing && !keepGoing->load())
            return Result::Failure("stopped");
        Chunk chunk;
        chunk.offset = offset;
        chunk.length = static_cast<std::uint32_t>(chunker.Cut(buffer.data() + start, end - start));
        if (!Sha256(buffer.data() + start, chunk.length, chunk.hash))
            return Result::Failure("cannot hash " + path);
        // Serialize drops the bytes beyond hashLength; clearing them here makes the array depend
        // on the kept bytes alone.
        std::fill(chunk.hash.begin() + hashLength, chunk.hash.end(), 0);
        built.chunks.push_back(chunk);
        start += chunk.length;
        offset += chunk.length;
    }
    built.totalSize = offset - first;
    index = std::move(built);
    return Result::Success();
}

} // namespace Velmora::UpdateManager
