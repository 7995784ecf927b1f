/*
 * Checks the text form of a helper's reply in both directions: each wire text is parsed into a
 * kind and a reason, and writing the result out must give the same text again.
 */
#include "HelperReply.h"

#include <gtest/gtest.h>

using Velmora::IPC::HelperReply;

TEST(HelperReplyTest, EveryKindReadsBackAsSent)
{
    struct Case
    {
        std::string wire;
        HelperReply::Kind kind;
        std::string reason;
    };
    using Kind = HelperReply::Kind;
    // Matching is exact: case counts and a trailing space makes "ok " unknown, while "refused: "
    // is still a refusal, with an empty reason.
    const Case cases[] = {
        {"ok", Kind::Installed, ""},
        {"refused: older than the installed 2.0", Kind::Refused, "older than the installed 2.0"},
        {"failed: the installer exited with status 1", Kind::Failed, "the installer exited with status 1"},
        {"refused: ", Kind::Refused, ""},
        // Anything else is kept whole, so that the user is told what came.
        {"ok ", Kind::Unknown, "ok "},
        {"unknown request", Kind::Unknown, "unknown request"},
        {"Refused: x", Kind::Unknown, "Refused: x"},
        {"", Kind::Unknown, ""},
    };
    for (const Case& c : cases)
    {
        const HelperReply reply = HelperReply::Parse(c.wire);
        EXPECT_EQ(c.kind, reply.kind) << c.wire;
        EXPECT_EQ(c.reason, reply.reason) << c.wire;
        EXPECT_EQ(c.wire, reply.ToWire()) << c.wire;
    }
}
