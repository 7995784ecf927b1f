#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmora::UpdateManager
{

// Sizes that decide where content-defined chunks end; recorded in every chunk index, so the
// updater cuts a seed exactly where the publisher cut the release.
struct ChunkParameters
{
    std::uint32_t minSize = 4 * 1024;
    // A power of two: its logarithm sets the cut masks.
    std::uint32_t averageSize = 16 * 1024;
    std::uint32_t maxSize = 64 * 1024;

    bool operator==(const ChunkParameters& other) const
    {
        return minSize == other.minSize && averageSize == other.averageSize && maxSize == other.maxSize;
    }
};

// Content-defined chunking with a gear hash (one table lookup, a shift and an add per byte): a
// chunk ends where the hash of the last 64 bytes has its top bits clear, so an insertion moves
// only the cuts next to it and the chunks after it are found again in the other file. The mask
// is one bit stricter before the average size and one bit looser after it, which keeps chunk
// sizes close to the average.
class GearChunker
{
public:
    explicit GearChunker(const ChunkParameters& parameters);

    // Length of the chunk that starts at data, given available bytes from there: at least
    // maxSize of them, or all that is left of the file.
    std::size_t Cut(const std::uint8_t* data, std::size_t available) const;

    // The table: the first 256 outputs of SplitMix64 started from 0 (tools/README.md).
    static const std::uint64_t* Table();

    // Whether an index may name these parameters: 64 <= min <= average <= max <= 8 MiB, the
    // average a power of two from 256 up.
    static bool AreUsable(const ChunkParameters& parameters);

private:
    ChunkParameters m_parameters;
    std::uint64_t m_strictMask = 0;
    std::uint64_t m_looseMask = 0;
};

} // namespace Velmora::UpdateManager
