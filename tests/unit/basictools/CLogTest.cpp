#include "CLog.h"
#include "CTiming.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Each test gets a fresh log whose standard output is a string buffer, restored afterwards,
// so the test runner's own output is never redirected into a file.
class CLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CLog::Kill();
        m_saved = std::cout.rdbuf(m_captured.rdbuf());
        m_dir = fs::temp_directory_path() / ("clog-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }

    void TearDown() override
    {
        CLog::Kill();
        std::cout.rdbuf(m_saved);
        std::cout.clear();
        fs::remove_all(m_dir);
    }

    std::string WriteConfig(const std::string& text)
    {
        const fs::path path = m_dir / "log.conf";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    std::string Captured() const { return m_captured.str(); }

    static void Log(const char* category, LogLevel level, const std::string& text)
    {
        VELMORA_LOG(category, level, text);
    }

    std::ostringstream m_captured;
    std::streambuf* m_saved = nullptr;
    fs::path m_dir;
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST_F(CLogTest, UnconfiguredLogIsSilent)
{
    CLog& log = CLog::Instance();
    for (int level = 0; level <= 6; ++level)
        EXPECT_FALSE(log.IsEnabled("update_manager", static_cast<LogLevel>(level)));
    Log("update_manager", LogLevel::Assert, "never shown");
    EXPECT_EQ(Captured(), "");
}

TEST_F(CLogTest, EmptyPathLeavesLogUnconfigured)
{
    CLog::Instance().LoadConfiguration("", false, true);
    EXPECT_EQ(Captured(), "#### Log conf file empty.\n");
    EXPECT_FALSE(CLog::Instance().IsEnabled("web", LogLevel::Assert));
}

TEST_F(CLogTest, MissingFileIsReportedOnlyWhenAsked)
{
    const std::string path = (m_dir / "absent.conf").string();
    CLog::Instance().LoadConfiguration(path, false, false);
    EXPECT_EQ(Captured(), "");
    CLog::Instance().LoadConfiguration(path, false, true);
    EXPECT_EQ(Captured(), "Conf file " + path + " not found.\n");
}

TEST_F(CLogTest, LogInReleaseEnablesWarningsInColour)
{
    CLog& log = CLog::Instance();
    log.LoadConfiguration(WriteConfig("LogInRelease 1\n"), false, true);
    EXPECT_EQ(Captured(), "## LogInRelease : 1\n");
    m_captured.str("");

    EXPECT_FALSE(log.IsEnabled("update_manager", LogLevel::Info));
    EXPECT_TRUE(log.IsEnabled("update_manager", LogLevel::Warning));
    Log("update_manager", LogLevel::Warning, "careful");
    Log("update_manager", LogLevel::Error, "broken");
    Log("update_manager", LogLevel::Assert, "plain");

    const std::string out = Captured();
    EXPECT_EQ(out.rfind("\x1b[1;33m[LOG] ", 0), 0u) << out;
    EXPECT_NE(out.find("careful\n\x1b[0m\x1b[1;31m[LOG] "), std::string::npos) << out;
    EXPECT_NE(out.find("broken\n\x1b[0m[LOG] "), std::string::npos) << out;
    EXPECT_NE(out.find("plain\n\x1b[0m"), std::string::npos) << out;
}

TEST_F(CLogTest, FormatLinePadsEveryField)
{
    CLog& log = CLog::Instance();
    std::ostringstream message;
    message << " Initialize UpdateManager";
    const std::string line = log.FormatLine("update_manager", 14, LogLevel::Info, message);
    const std::regex shape(
        R"(^\[LOG\] (\d+) *\| 0x[0-9a-f]+ \| update_manager  \| info   \|  Initialize UpdateManager\n$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    // The elapsed field is six characters wide, left-aligned.
    EXPECT_EQ(line.find(" | "), std::string("[LOG] ").size() + 6) << line;

    std::ostringstream other;
    other << "x";
    const std::string warning = log.FormatLine("web", 3, LogLevel::Warning, other);
    EXPECT_NE(warning.find(" | web             | warning | x\n"), std::string::npos) << warning;
}

TEST_F(CLogTest, ConfigurationLinesFollowTheirRules)
{
    struct Case
    {
        const char* name;
        const char* config;
        const char* category;
        LogLevel enabledFrom; // lowest enabled level
        const char* expectedOutput;
    };
    // Above every level: the log stays silent.
    const auto Off = static_cast<LogLevel>(7);
    const Case cases[] = {
        {"debug all before category", "LogInRelease 1\nDebugAllFlag 1\nweb error\n", "web", LogLevel::Debug,
         "## LogInRelease : 1\n## DebugAllFlag : 1\n"},
        {"debug all after category", "LogInRelease 1\nweb error\nDebugAllFlag 1\n", "web", LogLevel::Error,
         "## LogInRelease : 1\n## DebugAllFlag : 1\n"},
        {"blanks and a tab separate", "LogInRelease 1\ndownload    \t info\n", "download", LogLevel::Info,
         "## LogInRelease : 1\n"},
        {"first line for a category wins", "LogInRelease 1\ninit notice\ninit debug\n", "init", LogLevel::Notice,
         "## LogInRelease : 1\n"},
        {"three tokens are ignored", "LogInRelease 1\ninstall debug extra\n", "install", LogLevel::Warning,
         "## LogInRelease : 1\n## WARNING : this line is ignored as not well-formed install debug extra\n"},
        {"PERF_ lines are silent", "LogInRelease 1\nPERF_x 1 2\nPERF_y 3\n", "PERF_y", LogLevel::Warning,
         "## LogInRelease : 1\n"},
        {"indented hash is a category", "LogInRelease 1\n  # word\n", "#", LogLevel::Error,
         "## LogInRelease : 1\nLog level word not existing.\n"},
        {"comments and blank lines", "// web debug\n#web debug\n \t \r\nLogInRelease 1\r\n", "web", LogLevel::Warning,
         "## LogInRelease : 1\n"},
        {"no final newline", "LogInRelease 1\ntiming info", "timing", LogLevel::Info, "## LogInRelease : 1\n"},
        {"unreadable debug all", "LogInRelease 1\nDebugAllFlag x\nweb notice\n", "web", LogLevel::Notice,
         "## LogInRelease : 1\n## DebugAllFlag : x\n"},
        // Out of int's range a number setting is 0, not what the number wraps to.
        {"LogInRelease out of range", "LogInRelease 4294967297\nweb info\n", "web", Off,
         "## LogInRelease : 4294967297\n"},
        {"DebugAllFlag out of range", "LogInRelease 1\nDebugAllFlag 4294967297\nweb notice\n", "web", LogLevel::Notice,
         "## LogInRelease : 1\n## DebugAllFlag : 4294967297\n"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CLog::Kill();
        m_captured.str("");
        CLog& log = CLog::Instance();
        log.LoadConfiguration(WriteConfig(c.config), false, true);
        EXPECT_EQ(Captured(), c.expectedOutput);
        const int from = static_cast<int>(c.enabledFrom);
        for (int level = 0; level <= 6; ++level)
            EXPECT_EQ(log.IsEnabled(c.category, static_cast<LogLevel>(level)), level >= from) << "level " << level;
    }
}

TEST_F(CLogTest, OverlongLineIsIgnoredAndReadingGoesOn)
{
    const std::string longLine = "web " + std::string(300, 'd');
    CLog& log = CLog::Instance();
    log.LoadConfiguration(WriteConfig("LogInRelease 1\n" + longLine + "\ninit debug\n"), false, true);
    EXPECT_EQ(Captured(),
              "## LogInRelease : 1\n## WARNING : this line is ignored as not well-formed " + longLine + "\n");
    EXPECT_TRUE(log.IsEnabled("init", LogLevel::Debug));
    EXPECT_FALSE(log.IsEnabled("web", LogLevel::Debug));
}

TEST_F(CLogTest, VerboseLoadPrintsBannersAndCategories)
{
    CLog::Instance().LoadConfiguration(WriteConfig("web info\n"), true, true);
    const std::string path = (m_dir / "log.conf").string();
    EXPECT_EQ(Captured(), "## Config File : " + path +
                              "\n###################### \n## Log Conf parsing ## \n###################### \n"
                              "## Category : web          level : info\n###################### \n"
                              "#### Output file not open ()\n");
}

TEST_F(CLogTest, AbsoluteOutputFileReceivesStandardOutput)
{
    const fs::path output = m_dir / "out.log";
    CLog& log = CLog::Instance();
    log.LoadConfiguration(WriteConfig("OutputFile " + output.string() + "\nExtendedFilename 0\nweb info\n"), false,
                          true);
    Log("web", LogLevel::Info, "hello file");
    std::cout << "plain output" << std::endl;

    EXPECT_EQ(Captured(), "## OutputFile : " + output.string() + "\n## ExtendedFilename : 0\n");
    const std::string text = ReadFile(output);
    EXPECT_EQ(text.rfind("#### Stdout redirected to file " + output.string() + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("| web             | info   | hello file\n"), std::string::npos) << text;
    EXPECT_NE(text.find("plain output\n"), std::string::npos) << text;

    // Reconfiguring without an output file gives standard output back.
    log.LoadConfiguration(WriteConfig("LogInRelease 0\n"), false, true);
    std::cout << "back on the console" << std::endl;
    EXPECT_NE(Captured().find("back on the console"), std::string::npos);
    EXPECT_EQ(ReadFile(output).find("back on the console"), std::string::npos);
    EXPECT_FALSE(log.IsEnabled("web", LogLevel::Assert));
}

TEST_F(CLogTest, UrlCredentialsReachNeitherTheConsoleNorTheFile)
{
    const std::string logged = "Error connecting to http://user:secret@127.0.0.1:9/a.zip: Connection refused";
    const std::string shown = "| Error connecting to http://***@127.0.0.1:9/a.zip: Connection refused\n";
    CLog& log = CLog::Instance();
    log.LoadConfiguration(WriteConfig("LogInRelease 1\nweb debug\n"), false, true);
    Log("web", LogLevel::Debug, logged);
    EXPECT_NE(Captured().find(shown), std::string::npos) << Captured();

    const fs::path output = m_dir / "out.log";
    log.LoadConfiguration(WriteConfig("OutputFile " + output.string() + "\nExtendedFilename 0\nweb debug\n"), false,
                          true);
    Log("web", LogLevel::Error, logged);
    const std::string text = ReadFile(output);
    EXPECT_NE(text.find(shown), std::string::npos) << text;
    EXPECT_EQ((Captured() + text).find("secret"), std::string::npos) << Captured() << text;
}

TEST_F(CLogTest, BareOutputFileGoesToDesktopWithTimeStamp)
{
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", m_dir.c_str(), 1);
    fs::create_directories(m_dir / "Desktop");

    CLog::Instance().LoadConfiguration(WriteConfig("OutputFile updater.log\n"), true, true);
    if (oldHome)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");

    const std::string out = Captured();
    const std::regex finalName(
        R"(## Final Output File : (.*/Desktop//updater\.log_(\d{4})_[A-Z][a-z]{2}_(_\d|\d\d)_\d\d-\d\d-\d\d)\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, finalName)) << out;
    EXPECT_EQ(match[1].str().rfind(m_dir.string() + "/Desktop//", 0), 0u);
    EXPECT_TRUE(fs::exists(fs::path(match[1].str())));
}

TEST_F(CLogTest, ConcurrentLoggersRegisterCategoriesSafely)
{
    CLog& log = CLog::Instance();
    log.LoadConfiguration(WriteConfig("LogInRelease 1\n"), false, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 500; ++i)
            {
                const std::string category = "cat" + std::to_string((i * 7 + t) % 97);
                (void)log.IsEnabled(category, LogLevel::Info);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_TRUE(log.IsEnabled("cat5", LogLevel::Warning));
    EXPECT_FALSE(log.IsEnabled("cat5", LogLevel::Notice));
}

TEST_F(CLogTest, TimingReportsOnlyForLevelsOneToThree)
{
    CLog& log = CLog::Instance();
    log.LoadConfiguration(WriteConfig("LogInRelease 1\ntiming debug\n"), false, true);
    m_captured.str("");
    {
        Velmora::CTiming silentLow("low", 0, Velmora::TimingUnit::Milliseconds);
        Velmora::CTiming silentHigh("high", 4, Velmora::TimingUnit::Milliseconds);
    }
    EXPECT_EQ(Captured(), "");
    {
        Velmora::CTiming timer("ProcessProductInfo", 2, Velmora::TimingUnit::Milliseconds);
        Velmora::CTiming micros("Download /x", 1, Velmora::TimingUnit::Microseconds);
        EXPECT_STREQ(timer.UnitName(), "ms");
        EXPECT_STREQ(micros.UnitName(), "micros");
    }
    const std::string out = Captured();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\| timing          \| info   \| Download /x : \d+ micros\n)")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\| timing          \| notice \| ProcessProductInfo : \d+ ms\n)")))
        << out;
}

TEST_F(CLogTest, TextConfigurationReadsLikeAFile)
{
    const char* const configurations[] = {
        "LogInRelease 1\nDebugAllFlag 1\nweb error\n",
        "LogInRelease 1\ninstall debug extra\n  # word\ntiming info",
        "// web debug\n#web debug\n \t \r\nLogInRelease 1\r\nweb nonsense\n",
    };
    for (const char* text : configurations)
    {
        SCOPED_TRACE(text);
        CLog::Kill();
        m_captured.str("");
        CLog::Instance().LoadConfiguration(WriteConfig(text), true, true);
        const std::string fromFile = Captured();
        std::vector<bool> fileLevels;
        for (const char* category : {"web", "install", "timing", "#", "other"})
            for (int level = 0; level <= 6; ++level)
                fileLevels.push_back(CLog::Instance().IsEnabled(category, static_cast<LogLevel>(level)));

        CLog::Kill();
        m_captured.str("");
        CLog::Instance().LoadConfigurationText(text, true);
        const std::string path = (m_dir / "log.conf").string();
        // Only the file's own name line is missing.
        EXPECT_EQ("## Config File : " + path + "\n" + Captured(), fromFile);
        std::vector<bool> textLevels;
        for (const char* category : {"web", "install", "timing", "#", "other"})
            for (int level = 0; level <= 6; ++level)
                textLevels.push_back(CLog::Instance().IsEnabled(category, static_cast<LogLevel>(level)));
        EXPECT_EQ(textLevels, fileLevels);
    }
}

TEST_F(CLogTest, ShorthandBecomesConsoleConfigurationLines)
{
    struct Case
    {
        const char* shorthand;
        const char* lines;
        std::vector<std::string> rejected;
    };
    const Case cases[] = {
        {"download:debug", "LogInRelease 1\ndownload debug\n", {}},
        {"download:debug,install:info", "LogInRelease 1\ndownload debug\ninstall info\n", {}},
        {" web : Notice ,, update_manager:error,", "LogInRelease 1\nweb notice\nupdate_manager error\n", {}},
        {"a.b-c_d:assert", "LogInRelease 1\na.b-c_d assert\n", {}},
        {"", "", {}},
        {"download", "", {"download"}},
        {"download:verbose,install:info", "LogInRelease 1\ninstall info\n", {"download:verbose"}},
        {":debug,web:", "", {":debug", "web:"}},
        {"download:debug:info", "", {"download:debug:info"}},
        // The configuration has no line for every category at once.
        {"*:debug", "", {"*:debug"}},
        // Names the configuration reads as settings or comments, or splits into more words.
        {"LogInRelease:debug,OutputFile:info,DebugAllFlag:info,ExtendedFilename:info,PERF_x:info",
         "",
         {"LogInRelease:debug", "OutputFile:info", "DebugAllFlag:info", "ExtendedFilename:info", "PERF_x:info"}},
        {"#web:debug,my cat:info,web/x:info", "", {"#web:debug", "my cat:info", "web/x:info"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shorthand);
        std::vector<std::string> rejected;
        EXPECT_EQ(CLog::ShorthandConfiguration(c.shorthand, rejected), c.lines);
        EXPECT_EQ(rejected, c.rejected);
    }
}

TEST_F(CLogTest, ShorthandConfigurationEnablesItsCategoriesOnTheConsole)
{
    std::vector<std::string> rejected;
    CLog& log = CLog::Instance();
    log.LoadConfigurationText(CLog::ShorthandConfiguration("download:debug,install:error", rejected), false);
    EXPECT_EQ(Captured(), "## LogInRelease : 1\n");
    EXPECT_TRUE(log.IsEnabled("download", LogLevel::Debug));
    EXPECT_FALSE(log.IsEnabled("install", LogLevel::Warning));
    EXPECT_TRUE(log.IsEnabled("install", LogLevel::Error));
    // Categories not named keep the configuration's default.
    EXPECT_FALSE(log.IsEnabled("web", LogLevel::Notice));
    EXPECT_TRUE(log.IsEnabled("web", LogLevel::Warning));

    m_captured.str("");
    Log("download", LogLevel::Debug, "Checksum : 'x'");
    EXPECT_NE(Captured().find("| download        | debug  | Checksum : 'x'\n"), std::string::npos) << Captured();
}
