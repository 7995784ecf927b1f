#pragma once

#include "Result.h"
#include "chunks/GearChunker.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// The chunk index published beside an installer: the parameters its content-defined chunks were
// cut with, the installer's size, and per chunk its length and the leading bytes of its SHA-256.
// The binary form is documented byte for byte in tools/README.md; Parse refuses anything that
// is not exactly that form, since the index comes from a server.
class ChunkIndex
{
public:
    static constexpr char Magic[8] = {'V', 'L', 'M', 'C', 'H', 'N', 'K', 'S'};
    static constexpr std::uint16_t Version = 1;
    // The gear hash of GearChunker, cut masks on its top bits.
    static constexpr std::uint8_t GearAlgorithm = 1;
    static constexpr std::size_t HeaderSize = 40;
    // An index of a few gigabytes' installer is far below this; the downloader refuses more.
    static constexpr std::size_t MaxEncodedSize = 16 * 1024 * 1024;
    // Bytes of each chunk's SHA-256 that are kept. A false match can only make the finished
    // file fail its MD5 and signature checks, which then fetch it whole; 12 bytes keep the
    // index below 0.1 % of the installer with 16 KiB chunks.
    static constexpr std::uint8_t DefaultHashLength = 12;
    static constexpr std::uint8_t MinHashLength = 8;
    static constexpr std::uint8_t MaxHashLength = 32;

    struct Chunk
    {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        std::array<std::uint8_t, 32> hash{};
    };

    ChunkParameters parameters;
    std::uint8_t hashLength = DefaultHashLength;
    std::uint64_t totalSize = 0;
    std::vector<Chunk> chunks;

    // Reads the binary form; on failure the index is left empty and the reason says what is wrong.
    static Result Parse(const std::string& bytes, ChunkIndex& index);
    // Reads only the header (the first HeaderSize bytes): what a seed must be cut with.
    static Result ParseHeader(const std::string& bytes, ChunkIndex& index);
    std::string Serialize() const;

    // Cuts a file into chunks and hashes them. keepGoing, when given, is polled between chunks;
    // its turning false ends the work with a failure.
    static Result OfFile(const std::string& path, const ChunkParameters& parameters, std::uint8_t hashLength,
                         ChunkIndex& index, const std::atomic<bool>* keepGoing = nullptr);

    // The same for the bytes of the file from offset first on, length of them (less when the
    // file ends before), cutting from first as if the file began there: the chunks' offsets
    // are the file's. Parts of a file indexed this way on several threads give the chunks of
    // the whole but for the one or two after each part's start.
    static Result OfFilePart(const std::string& path, const ChunkParameters& parameters, std::uint8_t hashLength,
                             std::uint64_t first, std::uint64_t length, ChunkIndex& index,
                             const std::atomic<bool>* keepGoing = nullptr);

    // The chunk's identity for lookups: its length and kept hash bytes.
    std::string KeyOf(const Chunk& chunk) const;
};

} // namespace Velmora::UpdateManager
