// The file manager's opener: found on PATH as a desktop finds it, started without waiting, and
// how it ended told apart (not there, ended well, ended with a status).
#include "FolderOpener.h"

#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace
{

using Velmora::Test::ScopedEnvironment;
using Velmora::Test::TemporaryDirectory;
using Velmora::Updater::FolderOpener;

void WriteScript(const std::string& path, const std::string& body)
{
    // The unnamed stream closes at the end of this statement. A script still open for writing
    // could not be started; the system would answer "Text file busy".
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// Polls until the opener has ended (a hang guard of a minute, never a pass condition).
std::optional<Velmora::Result> WaitForEnd(FolderOpener& opener)
{
    for (int i = 0; i < 1200; ++i)
    {
        // Tests whether there is an outcome, not whether it was a success, so a failed run ends
        // the wait as well.
        if (auto outcome = opener.Poll())
            return outcome;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

TEST(FolderOpenerTest, FindsTheFirstExecutableOnPath)
{
    TemporaryDirectory dir;
    ::mkdir((dir / "a").c_str(), 0755);
    ::mkdir((dir / "b").c_str(), 0755);
    ::mkdir((dir / "c").c_str(), 0755);
    // Three traps in the order they are searched: a file without the execute bit, a folder that
    // has it, and at last a real script.
    std::ofstream(dir / "a/xdg-open") << "not executable";
    ::mkdir((dir / "b/xdg-open").c_str(), 0755);
    WriteScript(dir / "c/xdg-open", "exit 0\n");

    struct Case
    {
        std::string program;
        std::string path;
        std::string found;
    };
    // A program given with a path is taken as it stands, so it is found even though the search
    // path is empty. "::c" holds two empty entries and a relative one.
    const Case cases[] = {
        // Not executable, a folder: skipped.
        {"xdg-open", dir / "a" + ":" + dir / "b" + ":" + dir / "c", dir / "c/xdg-open"},
        {"xdg-open", dir / "a", ""},
        // Empty and relative entries are never looked in.
        {"xdg-open", "::c", ""},
        {"xdg-open", "", ""},
        {dir / "c/xdg-open", "", dir / "c/xdg-open"},
        {"", dir / "c", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FolderOpener::FindOnPath(c.program, c.path), c.found) << c.program << " in " << c.path;
}

TEST(FolderOpenerTest, OpensWithTheFolderAsItsOneArgumentAndTellsHowItEnded)
{
    TemporaryDirectory dir;
    ::mkdir((dir / "bin").c_str(), 0755);
    const std::string record = dir / "record";
    // Nothing but the test's folder is on PATH, so the desktop's real opener cannot start. The
    // scripts must therefore keep to what the shell has built in: printf, echo, kill.
    ScopedEnvironment path("PATH", dir / "bin");

    struct Case
    {
        const char* name;
        std::string script;
        bool ok;
        std::string reason;
    };
    // Every script records its arguments first, one per line, and only then ends in its own way. A
    // path split at the space would leave just "/home/ann/My" on the first line.
    const Case cases[] = {
        {"opened", "printf '%s\\n' \"$@\" > '" + record + "'\n", true, ""},
        {"no method", "printf '%s\\n' \"$@\" > '" + record + "'\necho 'xdg-open: no method' >&2\nexit 3\n", false,
         "xdg-open ended with status 3"},
        {"killed", "printf '%s\\n' \"$@\" > '" + record + "'\nkill -9 $$\n", false, "xdg-open was ended by signal 9"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Without this, a script that never ran could pass on the record of the row before.
        std::remove(record.c_str());
        WriteScript(dir / "bin/xdg-open", c.script);
        FolderOpener opener;
        EXPECT_FALSE(opener.Poll().has_value()) << "nothing started yet";
        ASSERT_TRUE(opener.Open("/home/ann/My Downloads"));
        const std::optional<Velmora::Result> outcome = WaitForEnd(opener);
        ASSERT_TRUE(outcome.has_value()) << "the opener never ended";
        EXPECT_EQ(outcome->ok, c.ok);
        EXPECT_EQ(outcome->reason, c.reason);
        // Read only after the outcome is in, when the script has finished writing.
        std::ifstream in(record);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "/home/ann/My Downloads");
        // An outcome is handed out a single time; after that the opener is as quiet as before it
        // started.
        EXPECT_FALSE(opener.Poll().has_value()) << "told once";
    }
}

TEST(FolderOpenerTest, MissingOpenerIsSaidAtOnce)
{
    TemporaryDirectory dir;
    ScopedEnvironment path("PATH", dir.Path());
    FolderOpener opener;
    // The search fails inside Open itself, so nothing is started and Poll has no ending to report
    // afterwards.
    const Velmora::Result opened = opener.Open("/tmp");
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.reason, "xdg-open is not on PATH");
    EXPECT_FALSE(opener.Poll().has_value());
}

} // namespace
