#include "chunks/GearChunker.h"

#include <algorithm>
#include <array>

namespace Velmora::UpdateManager
{

namespace
{

constexpr std::uint32_t MaxChunkSize = 8 * 1024 * 1024;

std::array<std::uint64_t, 256> MakeTable()
{
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0;
    for (auto& entry : table)
    {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        entry = z ^ (z >> 31);
    }
    return table;
}

// The top bits: a bit k places from the bottom of a gear hash depends only on the last k + 1
// bytes, so only the top ones see a window long enough to tell contents apart.
std::uint64_t TopBits(unsigned count)
{
    return count == 0 ? 0 : ~std::uint64_t(0) << (64 - count);
}

unsigned Log2(std::uint32_t value)
{
    unsigned bits = 0;
    while (value > 1)
    {
        value >>= 1;
        ++bits;
    }
    return bits;
}

} // namespace

const std::uint64_t* GearChunker::Table()
{
    static const std::array<std::uint64_t, 256> table = MakeTable();
    return table.data();
}

bool GearChunker::AreUsable(const ChunkParameters& parameters)
{
    const std::uint32_t average = parameters.averageSize;
    return parameters.minSize >= 64 && parameters.minSize <= average && average <= parameters.maxSize &&
           parameters.maxSize <= MaxChunkSize && average >= 256 && (average & (average - 1)) == 0;
}

GearChunker::GearChunker(const ChunkParameters& parameters) : m_parameters(parameters)
{
    const unsigned bits = Log2(std::max<std::uint32_t>(parameters.averageSize, 2));
    m_strictMask = TopBits(bits + 1);
    m_looseMask = TopBits(bits - 1);
}

std::size_t GearChunker::Cut(const std::uint8_t* data, std::size_t available) const
{
    const std::size_t limit = std::min<std::size_t>(available, m_parameters.maxSize);
    if (limit <= m_parameters.minSize)
        return limit;
    const std::uint64_t* table = Table();
    std::uint64_t hash = 0;
    std::size_t i = m_parameters.minSize;
    const std::size_t normal = std::min<std::size_t>(limit, m_parameters.averageSize);
    for (; i < normal; ++i)
    {
        hash = (hash << 1) + table[data[i]];
        if ((hash & m_strictMask) == 0)
            return i + 1;
    }
    for (; i < limit; ++i)
    {
        hash = (hash << 1) + table[data[i]];
        if ((hash & m_looseMask) == 0)
            return i + 1;
    }
    return limit;
}

} // namespace Velmora::UpdateManager
