// What packagers and scripts rely on in both tools: --version, --help, misuse, and a port
// that stays one server's.
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <csignal>

namespace
{

struct ToolRun
{
    int status = -1;
    std::string out;
    std::string err;
};

ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments)
{
    TempDir dir;
    const std::string errorFile = dir / "stderr";
    ToolProcess process(program, arguments, errorFile);
    ToolRun run;
    // These runs print little: waiting first keeps a program that does not end from hanging
    // the test on its open standard output.
    run.status = process.Wait();
    run.out = process.ReadRest();
    run.err = ReadFile(errorFile);
    return run;
}

TEST(ToolCommandLineTest, VersionHelpAndMisuse)
{
    const std::string version = VELMORA_VERSION;
    struct Case
    {
        const char* program;
        std::vector<std::string> arguments;
        int status;
        std::string out; // exact, or a prefix when it ends in "..."
        bool errorExpected;
    };
    const std::vector<Case> cases = {
        {RESOURCES_SERVER_PATH, {"--version"}, 0, "resources-server " + version + "\n", false},
        {RESOURCES_SERVER_PATH, {"-V"}, 0, "resources-server " + version + "\n", false},
        {PUBLISH_PATH, {"--version"}, 0, "publish " + version + "\n", false},
        {PUBLISH_PATH, {"-V"}, 0, "publish " + version + "\n", false},
        {PUBLISH_PATH, {"--tool-version"}, 0, "publish " + version + "\n", false},
        {RESOURCES_SERVER_PATH, {"--help"}, 0, "Usage: resources-server ...", false},
        {PUBLISH_PATH, {"--help"}, 0, "Usage: publish ...", false},
        {RESOURCES_SERVER_PATH, {"--colour", "blue"}, 2, "", true},
        // With other options --version is the release's version, which needs a value.
        {PUBLISH_PATH, {"--root", "/nonexistent", "--version"}, 2, "", true},
        {PUBLISH_PATH, {"--colour", "blue"}, 2, "", true},
    };
    for (const auto& c : cases)
    {
        std::string label = c.program;
        for (const auto& a : c.arguments)
            label += " " + a;
        SCOPED_TRACE(label);
        const ToolRun run = RunTool(c.program, c.arguments);
        EXPECT_EQ(run.status, c.status);
        const std::string ellipsis = "...";
        if (c.out.size() > ellipsis.size() && c.out.compare(c.out.size() - 3, 3, ellipsis) == 0)
            EXPECT_EQ(run.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << run.out;
        else
            EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(!run.err.empty(), c.errorExpected) << run.err;
    }
}

TEST(ToolCommandLineTest, ASecondServerOnTheSamePortFailsAndSaysWhy)
{
    TempDir root;
    ServerUnderTest first(root.Path());
    ASSERT_NE(first.port, 0);

    const std::string port = std::to_string(first.port);
    const std::string errorFile = root / "second.stderr";
    ToolProcess second(RESOURCES_SERVER_PATH, {"--root", root.Path(), "--port", port}, errorFile);
    // A second server that did bind announces itself at once; one that failed just ends.
    std::string line;
    EXPECT_FALSE(second.ReadLine(line)) << line;
    EXPECT_EQ(second.Stop(SIGTERM), 1);
    const std::string error = ReadFile(errorFile);
    EXPECT_NE(error.find("port " + port + " on 127.0.0.1 is already in use"), std::string::npos) << error;

    EXPECT_EQ(first.process.Stop(SIGTERM), 0);
}

} // namespace
