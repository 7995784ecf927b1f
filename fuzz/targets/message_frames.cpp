// The helper channel's bytes: the frames a FrameReader finds must not depend on how the stream
// arrives in reads, each frame it accepts must encode back to the bytes it came from, and a
// dictionary Parse accepts must serialise back to the same bytes.
// Input: one byte that seeds the read sizes, then the stream.
#include "FuzzSupport.h"

#include "MessageFrame.h"

#include <string>
#include <vector>

using Velmora::Platform::EncodeFrame;
using Velmora::Platform::Frame;
using Velmora::Platform::FrameReader;
using Velmora::Platform::MessageDictionary;

namespace
{

struct Outcome
{
    std::vector<std::string> frames; // each as EncodeFrame writes it again
    FrameReader::Result last = FrameReader::Result::NeedMore;
};

void Drain(FrameReader& reader, Outcome& outcome)
{
    for (;;)
    {
        Frame frame;
        outcome.last = reader.Next(frame);
        if (outcome.last != FrameReader::Result::Ready)
            return;
        std::string encoded;
        FUZZ_CHECK(EncodeFrame(frame.kind, frame.id, frame.message, encoded), "an accepted frame can be sent again");
        outcome.frames.push_back(encoded);
    }
}

// Reads cut at sizes drawn from seed, as the socket might deliver them; stops at the first
// malformed frame, as the connection does.
Outcome ReadInPieces(const std::string& stream, unsigned seed)
{
    FrameReader reader;
    Outcome outcome;
    std::size_t pos = 0;
    unsigned state = seed * 2654435761u + 1;
    while (pos < stream.size() && outcome.last != FrameReader::Result::Malformed)
    {
        state = state * 1103515245u + 12345u;
        const std::size_t piece = 1 + (state >> 16) % 13;
        const std::size_t count = std::min(piece, stream.size() - pos);
        reader.Append(stream.data() + pos, count);
        pos += count;
        Drain(reader, outcome);
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return -1;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

    FrameReader whole;
    whole.Append(stream.data(), stream.size());
    Outcome once;
    Drain(whole, once);
    const Outcome pieces = ReadInPieces(stream, data[0]);

    FUZZ_CHECK(once.frames == pieces.frames, "the frames found do not depend on the reads");
    FUZZ_CHECK(once.last == pieces.last || (stream.empty() && pieces.last == FrameReader::Result::NeedMore),
               "the end of the stream does not depend on the reads");

    // The frames found are the stream's own bytes, from its start and in order.
    std::string joined;
    for (const std::string& frame : once.frames)
        joined += frame;
    FUZZ_CHECK(stream.compare(0, joined.size(), joined) == 0, "accepted frames encode to the bytes they came from");

    MessageDictionary dictionary;
    if (dictionary.Parse(stream.data(), stream.size()))
    {
        std::string again;
        dictionary.Serialize(again);
        FUZZ_CHECK(again == stream, "a parsed dictionary serialises to the same bytes");
    }
    else
    {
        FUZZ_CHECK(dictionary.Size() == 0, "a refused dictionary is empty");
    }
    return 0;
}
