// The chunk index a server hands out beside an installer: ChunkIndex::Parse accepts only the
// exact documented form. What it accepts writes back to the same bytes, its chunks follow each
// other from 0 to the total within the sizes it names; what it refuses leaves nothing behind,
// and no accepted index stays accepted with a byte more or less.
// Input: the index bytes.
#include "FuzzSupport.h"

#include "chunks/ChunkIndex.h"

#include <cstdint>
#include <string>

using Velmora::UpdateManager::ChunkIndex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ChunkIndex index;
    const Velmora::Result read = ChunkIndex::Parse(bytes, index);
    if (!read)
    {
        FUZZ_CHECK(!read.reason.empty(), "a refusal says why");
        FUZZ_CHECK(index.chunks.empty() && index.totalSize == 0, "a refused index is left empty");
        return 0;
    }
    FUZZ_CHECK(index.Serialize() == bytes, "an accepted index writes back to its own bytes");
    FUZZ_CHECK(bytes.size() <= ChunkIndex::MaxEncodedSize, "an accepted index is within the bound");
    FUZZ_CHECK(index.hashLength >= ChunkIndex::MinHashLength && index.hashLength <= ChunkIndex::MaxHashLength,
               "the hash length is one that can be compared");
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < index.chunks.size(); ++i)
    {
        const ChunkIndex::Chunk& chunk = index.chunks[i];
        FUZZ_CHECK(chunk.offset == offset, "chunks follow each other");
        FUZZ_CHECK(chunk.length >= 1 && chunk.length <= index.parameters.maxSize, "no chunk is empty or too long");
        FUZZ_CHECK(i + 1 == index.chunks.size() || chunk.length >= index.parameters.minSize,
                   "only the last chunk is shorter than the minimum");
        offset += chunk.length;
    }
    FUZZ_CHECK(offset == index.totalSize, "the chunks add up to the total");

    ChunkIndex other;
    FUZZ_CHECK(!ChunkIndex::Parse(bytes + '\0', other), "a byte more is refused");
    FUZZ_CHECK(!ChunkIndex::Parse(bytes.substr(0, bytes.size() - 1), other), "a byte less is refused");
    return 0;
}
