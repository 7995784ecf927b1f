// The log configuration file: the levels CLog::LoadConfiguration sets equal a model of the line
// rules. An OutputFile line opens a file, so the run happens in a private HOME (where a plain
// name lands, on its Desktop) and inputs naming a path ('/' or '\') are not run at all.
#include "FuzzSupport.h"

#include "CLog.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <climits>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace
{

const char* const kLevels[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};

struct Model
{
    std::map<std::string, int> levels;
    std::string outputFile;
    bool logInRelease = false;
};

// A number setting: blanks, a sign and decimal digits at the start; anything else, or a value
// outside int, is 0.
long Number(const std::string& value)
{
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return 0;
    return number;
}

// Lines end at '\n' ('\r' is dropped); a line longer than 255 bytes, blank, or starting with
// "//" or "#" in its first column is skipped; otherwise exactly two blank-separated tokens: a setting or a category
// and its level. The first line of a category counts. A level name that does not exist means
// error, unless DebugAllFlag was positive on an earlier line, which makes it debug.
Model ModelOf(const std::string& text)
{
    Model model;
    long debugAll = 0;
    std::vector<std::string> lines(1);
    for (const char c : text)
    {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    if (lines.back().empty())
        lines.pop_back();
    for (const std::string& line : lines)
    {
        if (line.size() > 255)
            continue;
        std::string cleaned;
        for (const char c : line)
        {
            if (c != '\r')
                cleaned += c;
        }
        if (cleaned.rfind("//", 0) == 0 || cleaned.rfind("#", 0) == 0)
            continue;
        std::vector<std::string> tokens;
        std::string token;
        for (const char c : cleaned + " ")
        {
            if (c == ' ' || c == '\t')
            {
                if (!token.empty())
                    tokens.push_back(token);
                token.clear();
            }
            else
            {
                token += c;
            }
        }
        if (tokens.size() != 2 || tokens[0].rfind("PERF_", 0) == 0)
            continue;
        const std::string& key = tokens[0];
        const std::string& value = tokens[1];
        if (key == "OutputFile")
            model.outputFile = value.substr(0, value.find('\0')); // the system ends a name at NUL
        else if (key == "LogInRelease")
            model.logInRelease = Number(value) > 0;
        else if (key == "DebugAllFlag")
            debugAll = Number(value);
        else if (key != "ExtendedFilename")
        {
            int level = 4;
            for (int i = 0; i < 7; ++i)
            {
                if (debugAll > 0 || value == kLevels[i])
                {
                    level = debugAll > 0 ? 0 : i;
                    break;
                }
            }
            model.levels.emplace(key, level);
        }
    }
    return model;
}

// Swallows what the configuration prints on standard output.
class NullBuffer : public std::streambuf
{
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct Setting
{
    VelmoraFuzz::PrivateDirectory directory;
    std::string home = directory.Path() + "/home";
    std::string desktop = home + "/Desktop";
    std::string configuration = directory.Path() + "/log.conf";

    Setting()
    {
        fs::create_directories(desktop);
        ::setenv("HOME", home.c_str(), 1);
        fs::current_path(desktop);
        // CLog keeps the buffer it finds as the one to go back to, so it must outlive the log
        // and the last flush of std::cout at exit: it is never destroyed.
        static NullBuffer* const quiet = new NullBuffer;
        std::cout.rdbuf(quiet);
        CLog::Instance();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setting setting;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find_first_of("/\\") != std::string::npos)
        return -1;
    VelmoraFuzz::WriteFile(setting.configuration, data, size);

    CLog& log = CLog::Instance();
    log.LoadConfiguration(setting.configuration, false, false);
    const Model model = ModelOf(text);

    // Only the Desktop of the private home may have gained a file, named after OutputFile.
    std::size_t created = 0;
    for (const auto& entry : fs::recursive_directory_iterator(setting.directory.Path()))
    {
        const fs::path& path = entry.path();
        if (path == setting.configuration || path == setting.home || path == setting.desktop)
            continue;
        FUZZ_CHECK(path.parent_path() == setting.desktop, "output goes only to the private Desktop");
        FUZZ_CHECK(!model.outputFile.empty() && path.filename().string().rfind(model.outputFile, 0) == 0,
                   "the output file is the one configured");
        ++created;
    }
    FUZZ_CHECK(created <= 1, "one output file at most");

    const bool enabled = model.logInRelease || created == 1;
    for (const auto& [category, level] : model.levels)
    {
        for (int i = 0; i < 7; ++i)
        {
            FUZZ_CHECK(log.IsEnabled(category, static_cast<LogLevel>(i)) == (enabled && i >= level),
                       "a category's level equals the model");
        }
    }
    // Categories nobody configured log warnings and worse.
    const std::string unlisted = "velmora-fuzz-unlisted";
    if (model.levels.count(unlisted) == 0)
    {
        FUZZ_CHECK(log.IsEnabled(unlisted, LogLevel::Warning) == enabled, "an unlisted category logs warnings");
        FUZZ_CHECK(!log.IsEnabled(unlisted, LogLevel::Notice), "an unlisted category skips notices");
    }

    // Back to silence, and the output file goes.
    log.LoadConfigurationText("", false);
    for (const auto& entry : fs::directory_iterator(setting.desktop))
        fs::remove(entry.path());
    return 0;
}
