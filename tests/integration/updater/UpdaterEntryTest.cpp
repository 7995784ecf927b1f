// The updater binary's entry routine end to end: how a run ends without a product command
// line, and the log switched on from the environment (VELMORA_LOG, VELMORA_LOG_CONFIG).
#include "UpdaterRunFixture.h"

#include <unistd.h>

namespace
{

// Runs the updater from another working directory; the test program's own is put back after.
class ScopedWorkingDirectory
{
public:
    // The old directory is read in the initialiser list, before the body changes it. Should the
    // change throw, the object never exists, no destructor runs and the process still stands where
    // it was.
    explicit ScopedWorkingDirectory(const fs::path& directory) : saved(fs::current_path())
    {
        // The working directory belongs to the whole process, so until the destructor runs,
        // relative paths in the test program resolve here too, as they do in a child that inherits
        // it.
        fs::current_path(directory);
    }
    ~ScopedWorkingDirectory() { fs::current_path(saved); }

private:
    // Absolute, as fs::current_path() returns it, so the way back does not depend on where the
    // process stands at destruction.
    fs::path saved;
};

class UpdaterEntryTest : public UpdaterRunTest
{
public:
    // Publishes a release whose download fails its checksum.
    void PublishFailingRelease()
    {
        // The archive is whole and is served. What fails is the comparison with the stated
        // checksum, so the run ends after the transfer and before an install, unlike a run whose
        // file is missing.
        Publish("prod", "Product_2.0.zip", StoredZip("readme.txt", Payload(3000)), std::string(32, '0'));
    }

    // Runs the updater to its end with the fixture's environment and the case's additions. The
    // checks are EXPECT because a function that returns a value cannot use ASSERT; a failed start
    // or a timeout is recorded and the caller still gets a result.
    ChildResult RunWithEnvironment(const std::vector<std::string>& arguments,
                                   const std::map<std::string, std::string>& extra)
    {
        auto environment = Environment();
        // Unset unless the case sets them, whatever the test program was started with.
        environment["VELMORA_LOG"] = "";
        environment["VELMORA_LOG_CONFIG"] = "";
        // Goes last because assignment replaces: {"VELMORA_LOG", "install:info"} overwrites the
        // blank set above, while a variable the case leaves out stays blank.
        for (const auto& [name, value] : extra)
            environment[name] = value;
        ChildProcess updater;
        EXPECT_TRUE(updater.Start(VELMORA_UPDATER_PATH, arguments, environment));
        ChildResult result = updater.Wait(runTimeoutSeconds);
        EXPECT_TRUE(result.finished) << "the updater did not end";
        return result;
    }

    // Leaves out the separator and the product, which each test appends as it needs. It reads
    // serverUrl at the moment of the call, so the tests start the server first.
    std::vector<std::string> Updating() const { return {"--product-sku", "prod", "--server", serverUrl}; }
};

// --- no product command line ----------------------------------------------------------------

TEST_F(UpdaterEntryTest, WithoutAProductCommandLineNothingIsExecuted)
{
    // A program carrying the flag's name where a relative program path would be looked for.
    const fs::path marker = directory / "flag-program-ran";
    const fs::path flagProgram = directory / "--disable-auto-update";
    // The script's one effect is to create the marker, so the marker's existence proves an
    // execution. The temporary stream closes at the end of this statement, which puts the whole
    // script on disk before any run.
    std::ofstream(flagProgram) << "#!/bin/sh\n: > '" << marker.string() << "'\nexit 0\n";
    // Without the execute bit an attempt to run the file would fail and leave no marker, and the
    // test would pass for the wrong reason.
    fs::permissions(flagProgram, fs::perms::owner_all);

    struct Case
    {
        const char* name;
        bool downloadFails;
        bool withSeparator;
        int exitStatus;
    };
    // With no product to start, the exit status follows the update alone: 1 when it failed, 0 when
    // it completed. An empty command line after the separator has to count as none.
    const Case cases[] = {
        {"failed update, no separator", true, false, 1},
        {"failed update, separator and nothing after it", true, true, 1},
        {"complete update, separator and nothing after it", false, true, 0},
    };
    StartServer();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removes what an earlier case installed, so that readme.txt can only come from this run.
        fs::remove_all(working);
        if (c.downloadFails)
            PublishFailingRelease();
        else
            PublishGoodRelease();
        std::vector<std::string> arguments = Updating();
        if (c.withSeparator)
            arguments.push_back("--");

        // Declared outside the inner block so that the working directory is put back before the
        // checks.
        ChildResult result;
        {
            // From this directory the relative path "--disable-auto-update" names the script
            // above, so a flag mistaken for a program would really start.
            const ScopedWorkingDirectory inDirectory(directory);
            result = RunWithEnvironment(arguments, {});
        }
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out << result.err;
        // readme.txt is the archive's entry, so its presence shows that the install ran, not
        // merely the download.
        EXPECT_EQ(fs::exists(working / "readme.txt"), !c.downloadFails);
        EXPECT_FALSE(fs::exists(marker)) << "\"--disable-auto-update\" was executed as a program";
        EXPECT_FALSE(Relaunched());
    }
}

// The counterpart of the test above: with a product to start, a failed update still exits 0,
// because the product is launched, and the added flag is what tells it from a completed update.
TEST_F(UpdaterEntryTest, FailedUpdateWithAProductCommandLineStillRelaunchesWithTheFlag)
{
    PublishFailingRelease();
    StartServer();
    std::vector<std::string> arguments = Updating();
    arguments.insert(arguments.end(), {"--", Product()});
    const ChildResult result = RunWithEnvironment(arguments, {});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    const std::vector<std::string> expected = {Quoted(Product()), "--disable-auto-update"};
    EXPECT_EQ(RelaunchedWith(), expected);
}

// --- the log on demand ----------------------------------------------------------------------

const std::string downloadDebugLine = "| download        | debug  | Checksum : '";
const std::string downloadInfoLine = "| download        | info   | Download complete";
// Just the prefix, with its padding: any info message of the install matches, while the two
// download constants also name the start of a message.
const std::string installInfoLine = "| install         | info   | ";

// The baseline for the tests below: both variables are blank, and neither a log line nor a warning
// may appear while the update and relaunch go on as usual.
TEST_F(UpdaterEntryTest, LogStaysSilentWithoutConfiguration)
{
    PublishGoodRelease();
    StartServer();
    std::vector<std::string> arguments = Updating();
    arguments.insert(arguments.end(), {"--", Product()});
    const ChildResult result = RunWithEnvironment(arguments, {});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out.find("[LOG]"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(Relaunched());
}

TEST_F(UpdaterEntryTest, ShorthandShowsTheNamedCategoriesOnStandardOutput)
{
    struct Case
    {
        std::string shorthand;
        bool downloadDebug;       // the download's debug and info lines appear
        bool installInfo;         // the install's info lines appear
        std::string warningItems; // what the one warning names; empty: no warning
    };
    // The third case shows that order, blanks around the separators and letter case do not matter.
    // In the last, the only item is malformed, so nothing is switched on and the warning stands
    // alone.
    const std::vector<Case> cases = {
        {"download:debug", true, false, ""},
        {"download:debug,install:info", true, true, ""},
        {"install:info, download : DEBUG", true, true, ""},
        // Malformed items are named in one warning and the rest is applied.
        {"download:debug,bogus,*:debug", true, false, "\"bogus\" \"*:debug\""},
        {"download=debug", false, false, "\"download=debug\""},
    };
    PublishGoodRelease();
    StartServer();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shorthand);
        fs::remove_all(working);
        // Clears the trace of the previous case's relaunch, so that Relaunched() speaks of this
        // run.
        fs::remove(directory / "record.txt");
        std::vector<std::string> arguments = Updating();
        arguments.insert(arguments.end(), {"--", Product()});
        const ChildResult result = RunWithEnvironment(arguments, {{"VELMORA_LOG", c.shorthand}});

        // The run goes on whatever the shorthand holds.
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_TRUE(Relaunched());
        EXPECT_EQ(result.out.find(downloadDebugLine) != std::string::npos, c.downloadDebug) << result.out;
        // Tied to the same flag as the debug line: asking for debug brings the less detailed info
        // lines along.
        EXPECT_EQ(result.out.find(downloadInfoLine) != std::string::npos, c.downloadDebug) << result.out;
        EXPECT_EQ(result.out.find(installInfoLine) != std::string::npos, c.installInfo) << result.out;
        if (c.warningItems.empty())
        {
            EXPECT_EQ(result.err, "");
        }
        else
        {
            // One newline means one warning line, however many items it names. For the fourth case
            // the text sought is: ignoring "bogus" "*:debug" (expected.
            EXPECT_EQ(CountOccurrences(result.err, "\n"), 1) << result.err;
            EXPECT_NE(result.err.find("velmora-updater: VELMORA_LOG: ignoring " + c.warningItems + " (expected"),
                      std::string::npos)
                << result.err;
        }
        // Without a usable item the log stays as silent as without the variable.
        EXPECT_EQ(result.out.find("[LOG]") != std::string::npos, c.downloadDebug || c.installInfo) << result.out;
    }
}

TEST_F(UpdaterEntryTest, ConfigurationFileIsLoadedAndWinsOverTheShorthand)
{
    const fs::path logFile = directory / "updater.log";
    const fs::path configuration = directory / "log.conf";
    // Names the download category and no other, so an install line in the log could only come from
    // the shorthand of the second case.
    std::ofstream(configuration) << "# the download in detail, into a file\n"
                                 << "OutputFile " << logFile.string() << "\nExtendedFilename 0\n"
                                 << "download debug\n";
    PublishGoodRelease();
    StartServer();
    std::vector<std::string> arguments = Updating();
    arguments.insert(arguments.end(), {"--", Product()});

    struct Case
    {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string err;
    };
    const Case cases[] = {
        {"file alone", {{"VELMORA_LOG_CONFIG", configuration.string()}}, ""},
        {"file and shorthand",
         {{"VELMORA_LOG_CONFIG", configuration.string()}, {"VELMORA_LOG", "install:debug"}},
         "velmora-updater: VELMORA_LOG is ignored, VELMORA_LOG_CONFIG is set\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(working);
        // A log left by the first case would satisfy the checks of the second.
        fs::remove(logFile);
        const ChildResult result = RunWithEnvironment(arguments, c.environment);
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_TRUE(Relaunched());
        EXPECT_EQ(result.err, c.err);
        EXPECT_NE(result.out.find("## OutputFile : " + logFile.string() + "\n"), std::string::npos) << result.out;

        const std::string log = ReadFile(logFile);
        // rfind with position 0 matches at the very start and nowhere else, so the redirection
        // notice has to be the file's first line.
        EXPECT_EQ(log.rfind("#### Stdout redirected to file " + logFile.string() + "\n", 0), 0u) << log;
        EXPECT_NE(log.find(downloadDebugLine), std::string::npos) << log;
        // In the second case the shorthand asks for install:debug; the missing install lines show
        // that it was dropped and not merged with the file.
        EXPECT_EQ(log.find(installInfoLine), std::string::npos) << log;
        EXPECT_EQ(result.out.find("[LOG]"), std::string::npos) << result.out;
    }

    // A configuration file that is not there is said so and the run goes on.
    fs::remove_all(working);
    const std::string missing = (directory / "absent.conf").string();
    const ChildResult result = RunWithEnvironment(arguments, {{"VELMORA_LOG_CONFIG", missing}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // Compared whole: the notice is all that standard output holds, so no log is switched on in
    // place of the missing file's settings.
    EXPECT_EQ(result.out, "Conf file " + missing + " not found.\n");
}

} // namespace
