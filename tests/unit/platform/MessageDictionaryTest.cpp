/*
 * Tests a dictionary of typed string and data entries, both alone and wrapped in a frame. One
 * sample message goes through the typed getters, through Serialize and Parse, and through
 * EncodeFrame and FrameReader, where its data entries must come back unchanged. Hand-built byte
 * strings then go to Parse and to the reader, which must refuse each of them.
 */
#include "MessageDictionary.h"
#include "MessageFrame.h"

#include <gtest/gtest.h>

using namespace Velmora::Platform;

namespace
{

MessageDictionary Sample()
{
    MessageDictionary message;
    message.SetString("source", "updater");
    // The length 7 counts the zero byte: five characters, the zero and the b. Built from the
    // literal alone, the string would stop after five, and a value cut at a zero would go
    // unnoticed.
    message.SetData("message", std::string("run a\0b", 7));
    message.SetData("empty", "");
    return message;
}

} // namespace

TEST(MessageDictionaryTest, EntriesKeepTheirTypes)
{
    const MessageDictionary message = Sample();
    std::string value;
    EXPECT_TRUE(message.GetString("source", value));
    EXPECT_EQ("updater", value);
    EXPECT_FALSE(message.GetData("source", value)) << "a string entry is not data";
    EXPECT_FALSE(message.GetString("message", value)) << "a data entry is not a string";
    EXPECT_TRUE(message.GetData("message", value));
    EXPECT_EQ(std::string("run a\0b", 7), value);
    EXPECT_FALSE(message.GetData("missing", value));
}

TEST(MessageDictionaryTest, RoundTripThroughAFrame)
{
    std::string wire;
    ASSERT_TRUE(EncodeFrame(FrameKind::Request, 0x0102030405060708ULL, Sample(), wire));

    FrameReader reader;
    Frame frame;
    // Delivered one byte at a time, as a stream socket may.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i)
    {
        reader.Append(&wire[i], 1);
        ASSERT_EQ(FrameReader::Result::NeedMore, reader.Next(frame)) << "at byte " << i;
    }
    // The last byte stays out of the loop because it alone may turn NeedMore into Ready.
    reader.Append(&wire.back(), 1);
    ASSERT_EQ(FrameReader::Result::Ready, reader.Next(frame));
    EXPECT_EQ(FrameKind::Request, frame.kind);
    EXPECT_EQ(0x0102030405060708ULL, frame.id);
    std::string value;
    EXPECT_TRUE(frame.message.GetData("message", value));
    EXPECT_EQ(std::string("run a\0b", 7), value);
    EXPECT_TRUE(frame.message.GetData("empty", value));
    EXPECT_EQ("", value);
    // The delivered frame must have left the reader, or this call would return it a second time.
    EXPECT_EQ(FrameReader::Result::NeedMore, reader.Next(frame));
}

TEST(MessageDictionaryTest, EveryTruncationOfADictionaryIsRejected)
{
    std::string wire;
    Sample().Serialize(wire);
    for (std::size_t length = 0; length < wire.size(); ++length)
    {
        MessageDictionary parsed;
        EXPECT_FALSE(parsed.Parse(wire.data(), length)) << "length " << length;
        // A failed Parse must not keep the entries it read before the cut, for instance when only
        // the last value is short.
        EXPECT_EQ(0u, parsed.Size());
    }
    MessageDictionary parsed;
    EXPECT_TRUE(parsed.Parse(wire.data(), wire.size()));
    EXPECT_FALSE(parsed.Parse((wire + "x").data(), wire.size() + 1)) << "trailing bytes";
}

TEST(MessageDictionaryTest, MalformedInputIsRejected)
{
    struct Case
    {
        const char* name;
        // A std::string with an explicit length, since the inputs are full of zero bytes that
        // would end a C string.
        std::string bytes;
    };
    // The entry count, four bytes with the highest first. Cases that start with it go on to one
    // entry: type byte, key length, key, value length, value.
    const std::string oneEntry = std::string("\0\0\0\1", 4);
    // Apart from the fault in its name, a case is kept well formed. In "key length past the end"
    // the length bytes 0 0 1 0 announce 256 bytes while a single one follows.
    const std::vector<Case> cases = {
        {"unknown entry type", oneEntry + "x" + std::string("\0\0\0\1k\0\0\0\0", 9)},
        {"count larger than the bytes", std::string("\xff\xff\xff\xff", 4)},
        {"key length past the end", oneEntry + "s" + std::string("\0\0\1\0k", 5)},
        {"value length past the end", oneEntry + "s" + std::string("\0\0\0\1k\x7f\xff\xff\xff", 9)},
        {"repeated key", std::string("\0\0\0\2", 4) + "s" + std::string("\0\0\0\1k\0\0\0\0", 9) + "d" +
                             std::string("\0\0\0\1k\0\0\0\0", 9)},
        // Serialize writes keys in order; any other order is a second spelling of one message.
        {"keys out of order", std::string("\0\0\0\2", 4) + "s" + std::string("\0\0\0\1b\0\0\0\0", 9) + "s" +
                                  std::string("\0\0\0\1a\0\0\0\0", 9)},
    };
    for (const Case& c : cases)
    {
        MessageDictionary parsed;
        EXPECT_FALSE(parsed.Parse(c.bytes.data(), c.bytes.size())) << c.name;
    }
}

TEST(MessageDictionaryTest, FrameLimitsAreEnforced)
{
    MessageDictionary huge;
    // The value alone is as long as the largest payload, so its key and lengths push the frame
    // over the limit.
    huge.SetData("message", std::string(kMaxFramePayload, 'x'));
    std::string wire;
    EXPECT_FALSE(EncodeFrame(FrameKind::Message, 1, huge, wire));

    struct Case
    {
        const char* name;
        std::string bytes;
    };
    // The first case must fail on its four length bytes, without waiting for a payload. The last
    // two announce 13 bytes, which is 1 for the kind, 8 for the id and 4 for the entry count, so
    // the length is right and only the kind or the dictionary can be refused.
    const std::vector<Case> cases = {
        {"oversized length", std::string("\x00\x10\x00\x01", 4)},
        {"length below the header", std::string("\0\0\0\3abc", 7)},
        {"unknown kind", std::string("\0\0\0\x0d", 4) + "\x09" + std::string(8, '\0') + std::string(4, '\0')},
        {"bad dictionary", std::string("\0\0\0\x0d", 4) + "\x01" + std::string(8, '\0') + std::string("\0\0\0\1", 4)},
    };
    for (const Case& c : cases)
    {
        FrameReader reader;
        reader.Append(c.bytes.data(), c.bytes.size());
        Frame frame;
        EXPECT_EQ(FrameReader::Result::Malformed, reader.Next(frame)) << c.name;
    }
}
