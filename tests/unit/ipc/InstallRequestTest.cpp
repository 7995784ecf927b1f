/*
 * Exercises the text form of an install command in both directions. Parse reads a command line
 * into an InstallRequest and either fills it or returns a Result with a reason, while ToWire
 * builds the line from the request's fields. A table fixes which lines Parse takes, a round trip
 * shows that both directions agree, and a last test covers field values that ToWire has to refuse.
 */
#include "InstallRequest.h"

#include <gtest/gtest.h>

using Velmora::IPC::InstallRequest;

TEST(InstallRequestTest, OnlyTheSilentPackageInstallIsAccepted)
{
    struct Case
    {
        std::string line;
        std::string package; // empty: refused
    };
    // The last row is assembled from std::string pieces because a plain literal would end at the
    // embedded null character, and Parse would then see only a line cut short at that point.
    const std::vector<Case> cases = {
        // What the updater sends, with and without HOME.
        {"HOME=\"/home/a b\" \"/opt/U.app/Contents/Tools/installer\" -verboseR -target / -pkg \"/Volumes/u/P.pkg\"",
         "/Volumes/u/P.pkg"},
        {"\"/opt/Tools/installer\" -verboseR -target / -pkg \"/Volumes/u/Product (1).pkg\"",
         "/Volumes/u/Product (1).pkg"},
        {"installer -verboseR -target / -pkg /tmp/p.pkg", "/tmp/p.pkg"},
        {"\"/t/installer\" -verboseR -target / -pkg \"/tmp/Bob's.pkg\"", "/tmp/Bob's.pkg"},
        // Anything else.
        {"", ""},
        {"id > /tmp/x", ""},
        {"touch /tmp/x", ""},
        {"/bin/sh -c \"touch /tmp/x\"", ""},
        {"\"/t/installer\" -verboseR -target /tmp -pkg \"/tmp/p.pkg\"", ""},
        {"\"/t/installer\" -verbose -target / -pkg \"/tmp/p.pkg\"", ""},
        {"\"/t/installer\" -target / -verboseR -pkg \"/tmp/p.pkg\"", ""},
        {"\"/t/installer\" -verboseR -target / -pkg \"/tmp/p.pkg\" extra", ""},
        {"\"/t/installer\" -verboseR -target / -pkg \"/tmp/p.pkg\"; touch /tmp/x", ""},
        {"\"/t/installer\" -verboseR -target / -pkg \"/tmp/p.pkg\" && id", ""},
        {"\"/t/installer\" -verboseR -target / -pkg \"/tmp/$(id).pkg\"", ""},
        {"\"/t/installer\" -verboseR -target / -pkg \"/tmp/`id`.pkg\"", ""},
        {"\"/t/installer\" -verboseR -target / -pkg \"/tmp/a\\\".pkg\"", ""},
        {"\"/t/installer\" -verboseR -target / -pkg \"/tmp/p.pkg", ""},
        {"\"/t/installer\" -verboseR -target / -pkg \"/tmp/p\n.pkg\"", ""},
        {"\"/t/installer\" -verboseR -target / -pkg relative.pkg", ""},
        {"\"/t/installer\" -verboseR -target / -pkg /tmp/*.pkg", ""},
        {"\"/t/not-installer\" -verboseR -target / -pkg \"/tmp/p.pkg\"", ""},
        {"PATH=/x \"/t/installer\" -verboseR -target / -pkg \"/tmp/p.pkg\"", ""},
        {"HOME=/a HOME=/b \"/t/installer\" -verboseR -target / -pkg \"/tmp/p.pkg\"", ""},
        {std::string("\"/t/installer\" -verboseR -target / -pkg \"/tmp/p") + '\0' + ".pkg\"", ""},
    };
    for (const Case& c : cases)
    {
        InstallRequest request;
        const Velmora::Result parsed = InstallRequest::Parse(c.line, request);
        // The expected package doubles as the verdict: a non-empty one means Parse must succeed,
        // an empty one that it must refuse. A new row therefore cannot describe an accepted line
        // with an empty path.
        EXPECT_EQ(!c.package.empty(), static_cast<bool>(parsed)) << c.line;
        if (parsed)
            EXPECT_EQ(c.package, request.packagePath) << c.line;
        else
            EXPECT_FALSE(parsed.reason.empty()) << c.line;
    }
}

TEST(InstallRequestTest, WhatIsSentIsWhatIsRead)
{
    // The fields are home, installer and packagePath, in that order. The second row has no home,
    // which must read back as an empty string.
    const InstallRequest requests[] = {
        {"/home/user name", "/opt/Updater.app/Contents/Tools/installer", "/Volumes/updatemanager/My Product.pkg"},
        {"", "/opt/Updater.app/Contents/Tools/installer", "/tmp/P.pkg"},
        {"/root", "/t/installer", "/tmp/Bob's (2).pkg"},
    };
    for (const InstallRequest& sent : requests)
    {
        std::string wire;
        ASSERT_TRUE(sent.ToWire(wire)) << sent.packagePath;
        InstallRequest read;
        const Velmora::Result parsed = InstallRequest::Parse(wire, read);
        ASSERT_TRUE(parsed) << wire << ": " << parsed.reason;
        EXPECT_EQ(sent.home, read.home) << wire;
        EXPECT_EQ(sent.installer, read.installer) << wire;
        EXPECT_EQ(sent.packagePath, read.packagePath) << wire;
    }
    // The round trip alone would still pass if ToWire and Parse changed together, so the exact
    // text is fixed here for the first request.
    std::string wire;
    ASSERT_TRUE(requests[0].ToWire(wire));
    EXPECT_EQ("HOME=\"/home/user name\" \"/opt/Updater.app/Contents/Tools/installer\" -verboseR -target / -pkg "
              "\"/Volumes/updatemanager/My Product.pkg\"",
              wire);
}

TEST(InstallRequestTest, FieldsTheWireCannotCarryAreNotSent)
{
    // Each row spoils a single field: a quote, backslash, dollar sign or backquote inside a value,
    // a relative package path, or an empty installer.
    const InstallRequest requests[] = {
        {"", "/t/installer", "/tmp/a\"b.pkg"},         {"", "/t/installer", "/tmp/a\\b.pkg"},
        {"", "/t/installer", "/tmp/$(id).pkg"},        {"", "/t/installer", "/tmp/`id`.pkg"},
        {"/home/$USER", "/t/installer", "/tmp/P.pkg"}, {"", "/t/inst\"aller", "/tmp/P.pkg"},
        {"", "/t/installer", "relative.pkg"},          {"", "", "/tmp/P.pkg"},
    };
    for (const InstallRequest& request : requests)
    {
        // Filled beforehand so that the check below proves a failed ToWire empties its output,
        // leaving no stale command for a caller to send.
        std::string wire = "left over";
        EXPECT_FALSE(request.ToWire(wire)) << request.home << " " << request.installer << " " << request.packagePath;
        EXPECT_EQ("", wire);
    }
}
