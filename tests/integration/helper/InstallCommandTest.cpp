/*
 * Runs a table of command lines through InstallCommand::Parse and checks which are taken as a
 * package install. One loop judges both outcomes: an accepted line must give back exactly the path
 * in its row, and a refused one must leave a reason.
 */
#include "InstallCommand.h"

#include <gtest/gtest.h>

using Velmora::Helper::InstallCommand;

TEST(InstallCommandTest, OnlyTheSilentPackageInstallIsAccepted)
{
    struct Case
    {
        std::string line;
        std::string package; // empty: refused
    };
    // The last row joins its parts around '\0' because a single literal converted to std::string
    // would end at the NUL, and the text after it would never reach Parse.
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
        // Declared inside the loop so that a path or reason left by an earlier row cannot satisfy
        // the checks of this one.
        InstallCommand command;
        std::string reason;
        const bool accepted = InstallCommand::Parse(c.line, command, reason);
        // The row for "id > /tmp/x" has an empty package, so accepted must be false; the one with
        // "/tmp/p.pkg" needs true. The branch below follows the actual result, so a wrongly
        // accepted line also shows the path it produced, and EXPECT lets the remaining rows run.
        EXPECT_EQ(!c.package.empty(), accepted) << c.line;
        if (accepted)
            EXPECT_EQ(c.package, command.PackagePath()) << c.line;
        else
            EXPECT_FALSE(reason.empty()) << c.line;
    }
}
