/*
 * Checks content-defined chunking and the encoded form of its index. Most tests push bytes through
 * a real temporary file into a ChunkIndex, then judge it by the offsets, lengths and keys of its
 * chunks. Keys are what the tests use to find the same content in two indexes, whatever its
 * offset. The refusal test goes the other way: it starts from a small hand-built index whose
 * encoded bytes are known, damages one copy per case and expects Parse to reject each.
 */
#include "chunks/ChunkIndex.h"
#include "chunks/GearChunker.h"

#include "RandomBytes.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>

using Velmora::Test::RandomBytes;
using Velmora::UpdateManager::ChunkIndex;
using Velmora::UpdateManager::ChunkParameters;
using Velmora::UpdateManager::GearChunker;

namespace
{

// Goes through a file because OfFile takes a path. The index is returned by value, so it outlives
// the directory object. EXPECT_TRUE is used since ASSERT_TRUE cannot appear in a function that
// returns a value; after a failure the caller still gets an index and goes on.
ChunkIndex IndexOf(const std::string& bytes, const ChunkParameters& parameters = ChunkParameters())
{
    Velmora::Test::TemporaryDirectory directory;
    const std::string path = directory / "file";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before OfFile reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    ChunkIndex index;
    EXPECT_TRUE(ChunkIndex::OfFile(path, parameters, ChunkIndex::DefaultHashLength, index));
    return index;
}

// Chunks with equal keys collapse into one entry, so the size of the set can be below the number
// of chunks. KeyOf is asked of the index that holds the chunk.
std::set<std::string> Keys(const ChunkIndex& index)
{
    std::set<std::string> keys;
    for (const auto& chunk : index.chunks)
        keys.insert(index.KeyOf(chunk));
    return keys;
}

TEST(ChunkIndexTest, ChunksCoverTheFileWithinTheSizesAndWriteBackToTheSameIndex)
{
    // The extra 123 bytes make the length 3145851, so the file does not end on a round boundary.
    const std::string bytes = RandomBytes(3 * 1024 * 1024 + 123, 1);
    const ChunkIndex index = IndexOf(bytes);
    ASSERT_GT(index.chunks.size(), 1u);
    // Running end of the chunks seen so far. Comparing each offset with it rules out gaps and
    // overlaps, and its final value must equal the file length.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < index.chunks.size(); ++i)
    {
        const auto& chunk = index.chunks[i];
        EXPECT_EQ(chunk.offset, offset);
        EXPECT_LE(chunk.length, index.parameters.maxSize);
        // The last chunk ends where the file ends, so it may be shorter than the minimum.
        if (i + 1 < index.chunks.size())
        {
            EXPECT_GE(chunk.length, index.parameters.minSize);
        }
        offset += chunk.length;
    }
    EXPECT_EQ(offset, bytes.size());
    EXPECT_EQ(index.totalSize, bytes.size());
    // Random data: the average lands near the one asked for.
    const double average = static_cast<double>(bytes.size()) / static_cast<double>(index.chunks.size());
    EXPECT_GT(average, 0.6 * index.parameters.averageSize);
    EXPECT_LT(average, 1.6 * index.parameters.averageSize);

    // Comparing the serialized bytes covers the encoded fields; comparing the keys also shows that
    // lookups work on an index that came from Parse.
    ChunkIndex read;
    ASSERT_TRUE(ChunkIndex::Parse(index.Serialize(), read));
    EXPECT_EQ(read.Serialize(), index.Serialize());
    EXPECT_EQ(Keys(read), Keys(index));
}

// Boundaries depend on content, so they fall back into step after an edit. With fixed-size blocks,
// everything behind the insertion would shift and no longer match.
TEST(ChunkIndexTest, AnInsertionMovesOnlyTheChunksNearIt)
{
    const std::string before = RandomBytes(2 * 1024 * 1024, 2);
    std::string after = before;
    after.insert(700000, RandomBytes(5000, 3));
    // The position counts in the text already lengthened by 5000, so this removes bytes that began
    // at 1495000 in the original.
    after.erase(1500000, 3000);
    const ChunkIndex old = IndexOf(before);
    const ChunkIndex next = IndexOf(after);
    const std::set<std::string> known = Keys(old);
    // Counts bytes rather than chunks, because chunk lengths vary and the amount that need not be
    // fetched again is what matters.
    std::uint64_t found = 0;
    for (const auto& chunk : next.chunks)
    {
        if (known.count(next.KeyOf(chunk)) != 0)
            found += chunk.length;
    }
    // The edited text has 2097152 + 5000 - 3000 = 2099152 bytes, so more than 1889236 of them must
    // lie in chunks the old index already knows.
    EXPECT_GT(found, after.size() * 9 / 10);
}

// Each part starts chunking at a position that need not be a boundary of the whole file. Its first
// chunks may therefore differ, but later ones must line up with those of the whole.
TEST(ChunkIndexTest, PartsCutOnTheirOwnFindTheChunksOfTheWhole)
{
    const std::string bytes = RandomBytes(3 * 1024 * 1024, 6);
    Velmora::Test::TemporaryDirectory directory;
    const std::string path = directory / "file";
    std::ofstream(path, std::ios::binary) << bytes;
    ChunkIndex whole;
    ASSERT_TRUE(ChunkIndex::OfFile(path, ChunkParameters(), ChunkIndex::DefaultHashLength, whole));
    std::set<std::string> inParts;
    // Carried across the parts on purpose: offsets inside a part count from the start of the file,
    // and each part must begin exactly where the one before ended.
    std::uint64_t next = 0;
    for (const std::uint64_t first : {0ull, 1000000ull, 2000000ull})
    {
        ChunkIndex part;
        ASSERT_TRUE(
            ChunkIndex::OfFilePart(path, ChunkParameters(), ChunkIndex::DefaultHashLength, first, 1000000, part));
        ASSERT_FALSE(part.chunks.empty());
        EXPECT_EQ(part.chunks.front().offset, first);
        for (const auto& chunk : part.chunks)
        {
            EXPECT_EQ(chunk.offset, next);
            next += chunk.length;
            inParts.insert(part.KeyOf(chunk));
        }
    }
    // Each part holds exactly its bytes.
    EXPECT_EQ(next, 3000000u);
    // The whole file has 3145728 bytes, 145728 of them past the last part. The limit of 2700000
    // leaves 300000 of the covered bytes for chunks that differ near the part starts.
    std::uint64_t found = 0;
    for (const auto& chunk : whole.chunks)
    {
        if (inParts.count(whole.KeyOf(chunk)) != 0)
            found += chunk.length;
    }
    // All but the chunks at each part's start, and those past the last part.
    EXPECT_GT(found, 2700000u);
}

// No bytes give no chunks, and such an index still survives Serialize and Parse. Three bytes give
// one chunk, as the minimum does not bind the last chunk.
TEST(ChunkIndexTest, EmptyAndTinyFiles)
{
    EXPECT_TRUE(IndexOf(std::string()).chunks.empty());
    const ChunkIndex tiny = IndexOf("abc");
    ASSERT_EQ(tiny.chunks.size(), 1u);
    EXPECT_EQ(tiny.chunks[0].length, 3u);
    ChunkIndex read;
    EXPECT_TRUE(ChunkIndex::Parse(IndexOf(std::string()).Serialize(), read));
}

// A valid index of three chunks (64, 100, 10 bytes with min 64, average 256, max 1024).
std::string SmallIndex()
{
    // Offsets are taken from the total before it grows, giving 0, 64 and 164 and a final total of
    // 174. The last chunk of 10 is under the minimum, which is allowed only at the end. The first
    // hash byte repeats the length, so the three hashes differ.
    ChunkIndex index;
    index.parameters = ChunkParameters{64, 256, 1024};
    index.hashLength = 12;
    for (std::uint32_t length : {64u, 100u, 10u})
    {
        ChunkIndex::Chunk chunk;
        chunk.offset = index.totalSize;
        chunk.length = length;
        chunk.hash[0] = static_cast<std::uint8_t>(length);
        index.chunks.push_back(chunk);
        index.totalSize += length;
    }
    return index.Serialize();
}

// Overwrites width bytes in place, lowest byte first: 300 in 4 bytes becomes 2C 01 00 00. The
// range must already exist in the string, since operator[] does not grow it.
void PutLittle(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST(ChunkIndexTest, RefusesEveryMalformedIndex)
{
    ChunkIndex read;
    // The undamaged index has to parse first; otherwise each refusal below could come from a fault
    // in SmallIndex rather than from the damage.
    ASSERT_TRUE(ChunkIndex::Parse(SmallIndex(), read)) << ChunkIndex::Parse(SmallIndex(), read).reason;
    // Encoded size of one chunk here: a 4-byte length followed by the 12 hash bytes SmallIndex
    // asks for.
    constexpr std::size_t entry = 16;
    constexpr std::size_t first = ChunkIndex::HeaderSize;
    // The offsets used are version 8, algorithm 10, hash length 11, minimum 12, average 16,
    // maximum 20, total 24 and count 32. Values sit just past a limit where there is one: 175 and
    // 173 around the true total of 174, a count of 4 for 3 entries, 1025 over a maximum of 1024.
    // The huge values probe arithmetic that could overflow.
    const std::vector<std::pair<std::string, std::function<void(std::string&)>>> cases = {
        {"empty", [](std::string& b) { b.clear(); }},
        {"header cut short", [](std::string& b) { b.resize(ChunkIndex::HeaderSize - 1); }},
        {"other magic", [](std::string& b) { b[0] = 'X'; }},
        {"version 2", [](std::string& b) { PutLittle(b, 8, 2, 2); }},
        {"unknown algorithm", [](std::string& b) { PutLittle(b, 10, 2, 1); }},
        {"7 hash bytes", [](std::string& b) { PutLittle(b, 11, 7, 1); }},
        {"33 hash bytes", [](std::string& b) { PutLittle(b, 11, 33, 1); }},
        {"average not a power of two", [](std::string& b) { PutLittle(b, 16, 300, 4); }},
        {"minimum above average", [](std::string& b) { PutLittle(b, 12, 512, 4); }},
        {"minimum below 64", [](std::string& b) { PutLittle(b, 12, 63, 4); }},
        {"maximum above 8 MiB", [](std::string& b) { PutLittle(b, 20, 8 * 1024 * 1024 + 1, 4); }},
        {"one byte more", [](std::string& b) { b.push_back('\0'); }},
        {"one entry less", [](std::string& b) { b.resize(b.size() - entry); }},
        {"count one more", [](std::string& b) { PutLittle(b, 32, 4, 8); }},
        {"count huge", [](std::string& b) { PutLittle(b, 32, ~std::uint64_t(0), 8); }},
        {"empty chunk", [=](std::string& b) { PutLittle(b, first + 2 * entry, 0, 4); }},
        {"chunk over the maximum", [=](std::string& b) { PutLittle(b, first + entry, 1025, 4); }},
        {"inner chunk under the minimum", [=](std::string& b) { PutLittle(b, first + entry, 63, 4); }},
        {"total one more", [](std::string& b) { PutLittle(b, 24, 175, 8); }},
        {"total one less", [](std::string& b) { PutLittle(b, 24, 173, 8); }},
        {"total without chunks",
         [](std::string& b) {
             // Drops the entries and sets the count to 0 to match, so the total of 174 is the one
             // thing left that disagrees.
             b.resize(ChunkIndex::HeaderSize);
             PutLittle(b, 32, 0, 8);
         }},
        {"total huge", [](std::string& b) { PutLittle(b, 24, ~std::uint64_t(0), 8); }},
        {"over 16 MiB", [](std::string& b) { b.resize(ChunkIndex::MaxEncodedSize + 1); }},
    };
    for (const auto& [name, damage] : cases)
    {
        // Each case damages a fresh copy, so no damage carries over to the next.
        std::string bytes = SmallIndex();
        damage(bytes);
        ChunkIndex index;
        const Velmora::Result result = ChunkIndex::Parse(bytes, index);
        EXPECT_FALSE(result) << name;
        EXPECT_FALSE(result.reason.empty()) << name;
        // A refused input must leave no partly filled index behind for a caller that overlooks the
        // result.
        EXPECT_TRUE(index.chunks.empty() && index.totalSize == 0) << name;
    }
}

// The values are minimum, average and maximum. An average equal to the maximum is accepted; one
// above it is not. The average of 128 is refused although it is a power of two between its minimum
// and maximum.
TEST(ChunkIndexTest, UsableParameters)
{
    EXPECT_TRUE(GearChunker::AreUsable(ChunkParameters()));
    EXPECT_TRUE(GearChunker::AreUsable(ChunkParameters{64, 256, 256}));
    EXPECT_FALSE(GearChunker::AreUsable(ChunkParameters{64, 128, 1024}));
    EXPECT_FALSE(GearChunker::AreUsable(ChunkParameters{4096, 16384, 8192}));
}

} // namespace
