#include "CLog.h"

#include "HideUrlCredentials.h"
#include "Resources.h"

#include <Poco/NumberParser.h>

#include <pthread.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <vector>

namespace
{

const char* const kLevelNames[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};

const char* const kBanner = "###################### ";

std::vector<std::string> SplitAtBlanks(const std::string& line)
{
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (pos < line.size())
    {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            break;
        const std::size_t end = line.find_first_of(" \t", pos);
        tokens.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    return tokens;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Reads the leading number as atoi would (blanks, sign, digits; the rest ignored), but anything
// unreadable or out of int's range is 0: atoi is undefined there and glibc's wraps, so
// "4294967297" would read as 1.
int ReadNumber(const std::string& value)
{
    std::size_t end = value.find_first_not_of(" \t\n\v\f\r");
    if (end == std::string::npos)
        return 0;
    if (value[end] == '+' || value[end] == '-')
        ++end;
    end = value.find_first_not_of("0123456789", end);
    int number = 0;
    return Poco::NumberParser::tryParse(value.substr(0, end), number) ? number : 0;
}

bool FindLevel(const std::string& name, LogLevel& level)
{
    for (int i = 0; i < 7; ++i)
    {
        if (name == kLevelNames[i])
        {
            level = static_cast<LogLevel>(i);
            return true;
        }
    }
    return false;
}

std::string Trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A name the configuration reads as a category line and nothing else: no setting's key, no
// comment, nothing that would split into more tokens.
bool IsPlainCategory(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name == "OutputFile" || name == "ExtendedFilename" ||
        name == "LogInRelease" || name == "DebugAllFlag" || StartsWith(name, "PERF_"))
        return false;
    for (char c : name)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

} // namespace

const char* LogLevelName(LogLevel level)
{
    const int index = static_cast<int>(level);
    return (index >= 0 && index < 7) ? kLevelNames[index] : "";
}

struct CLog::Configuration
{
    std::map<std::string, LogLevel, std::less<>> categories;
    std::string outputFileName;
    bool extendedFilename = true;
    bool logInRelease = false;
};

CLog::CLog() : m_startTime(std::chrono::system_clock::now()), m_originalStdout(std::cout.rdbuf())
{
}

CLog::~CLog()
{
    // Standard output must not keep pointing into the file buffer destroyed with us.
    if (m_outputOpen)
        std::cout.rdbuf(m_originalStdout);
}

bool CLog::IsEnabled(const char* category, std::size_t length, LogLevel level)
{
    if (!m_logInRelease.load(std::memory_order_relaxed) && !m_outputOpen.load(std::memory_order_relaxed))
        return false;

    std::lock_guard<std::mutex> guard(m_lock);
    const std::string_view name(category, length);
    auto found = m_categories.find(name);
    if (found == m_categories.end())
        found = m_categories.emplace(std::string(name), LogLevel::Warning).first;
    return level >= found->second;
}

std::string CLog::FormatLine(const char* category, std::size_t length, LogLevel level,
                             const std::ostringstream& message) const
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - m_startTime).count() /
        1000;
    // Every line passes here, whoever wrote it: a URL's credentials never reach the console or the file.
    std::ostringstream line;
    line << std::left << "[LOG] " << std::setw(6) << static_cast<long long>(elapsed) << " | " << std::setw(5)
         << reinterpret_cast<const void*>(pthread_self()) << " | " << std::setw(15)
         << std::string_view(category, length) << " | " << std::setw(6) << LogLevelName(level) << " | "
         << Velmora::HideUrlCredentials(message.str()) << '\n';
    return line.str();
}

void CLog::Write(const char* category, std::size_t length, LogLevel level, const std::ostringstream& message)
{
    try
    {
        std::string line = FormatLine(category, length, level, message);
        if (m_outputOpen)
        {
            std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
            std::cout.flush();
        }
        else if (m_logInRelease)
        {
            if (level == LogLevel::Warning)
                line.insert(0, "\x1b[1;33m");
            else if (level == LogLevel::Error)
                line.insert(0, "\x1b[1;31m");
            line += "\x1b[0m";
            std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
            std::cout.flush();
        }
    }
    catch (...)
    {
        // A log line that cannot be written is dropped; logging never fails its caller.
    }
}

void CLog::LoadConfiguration(const std::string& path, bool verbose, bool reportMissing)
{
    std::lock_guard<std::mutex> guard(m_lock);

    if (path.empty())
    {
        std::cout << "#### Log conf file empty." << std::endl;
    }
    else
    {
        std::cout << std::left;
        if (verbose)
            std::cout << "## Config File : " << path << std::endl;

        std::ifstream file(path);
        if (!file.is_open())
        {
            if (reportMissing)
                std::cout << "Conf file " << path << " not found." << std::endl;
        }
        else
        {
            ReadConfiguration(file, verbose);
        }
    }

    OpenConfiguredOutput(verbose);
}

void CLog::LoadConfigurationText(const std::string& lines, bool verbose)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::cout << std::left;
    std::istringstream text(lines);
    ReadConfiguration(text, verbose);
    OpenConfiguredOutput(verbose);
}

void CLog::ReadConfiguration(std::istream& lines, bool verbose)
{
    if (verbose)
        std::cout << kBanner << '\n' << "## Log Conf parsing ## " << '\n' << kBanner << std::endl;

    Configuration fresh;
    int debugAll = 0;
    std::string line;
    while (std::getline(lines, line))
    {
        std::string cleaned;
        cleaned.reserve(line.size());
        for (char c : line)
        {
            if (c != '\r' && c != '\n')
                cleaned.push_back(c);
        }
        // Lines are at most 255 characters; a longer one is not a valid setting, so it is
        // ignored as a whole rather than cut into a different, unintended one.
        if (line.size() > 255)
        {
            std::cout << "## WARNING : this line is ignored as not well-formed " << cleaned << std::endl;
            continue;
        }
        if (cleaned.find_first_not_of(" \t") == std::string::npos)
            continue;
        if (StartsWith(cleaned, "//") || StartsWith(cleaned, "#"))
            continue;

        const std::vector<std::string> tokens = SplitAtBlanks(cleaned);
        if (tokens.size() != 2)
        {
            if (!StartsWith(tokens.front(), "PERF_"))
                std::cout << "## WARNING : this line is ignored as not well-formed " << cleaned << std::endl;
            continue;
        }

        const std::string& key = tokens[0];
        const std::string& value = tokens[1];
        if (StartsWith(key, "PERF_"))
            continue;
        if (key == "OutputFile")
        {
            std::cout << "## OutputFile : " << value << std::endl;
            fresh.outputFileName = value;
        }
        else if (key == "ExtendedFilename")
        {
            std::cout << "## ExtendedFilename : " << value << std::endl;
            fresh.extendedFilename = ReadNumber(value) > 0;
        }
        else if (key == "LogInRelease")
        {
            std::cout << "## LogInRelease : " << value << std::endl;
            fresh.logInRelease = ReadNumber(value) > 0;
        }
        else if (key == "DebugAllFlag")
        {
            std::cout << "## DebugAllFlag : " << value << std::endl;
            debugAll = ReadNumber(value);
        }
        else
        {
            if (verbose)
                std::cout << "## Category : " << std::setw(12) << key << " level : " << value << std::endl;
            LogLevel level = LogLevel::Debug;
            if (debugAll <= 0 && !FindLevel(value, level))
            {
                std::cout << "Log level " << value << " not existing." << std::endl;
                level = LogLevel::Error;
            }
            fresh.categories.emplace(key, level);
        }
    }

    if (m_outputStream.is_open())
    {
        std::cout.rdbuf(m_originalStdout);
        m_outputStream.close();
    }
    m_outputOpen = false;
    m_categories = std::move(fresh.categories);
    m_outputFileName = fresh.outputFileName;
    m_extendedFilename = fresh.extendedFilename;
    m_logInRelease = fresh.logInRelease;
    if (verbose)
        std::cout << kBanner << std::endl;
}

void CLog::OpenConfiguredOutput(bool verbose)
{
    if (!m_outputFileName.empty())
        CompleteOutputFileName(verbose);
    OpenOutputFile(verbose);
}

std::string CLog::ShorthandConfiguration(const std::string& shorthand, std::vector<std::string>& rejected)
{
    std::string lines;
    std::size_t begin = 0;
    while (begin <= shorthand.size())
    {
        std::size_t end = shorthand.find(',', begin);
        if (end == std::string::npos)
            end = shorthand.size();
        const std::string item = Trimmed(shorthand.substr(begin, end - begin));
        begin = end + 1;
        if (item.empty())
            continue;

        const std::size_t colon = item.find(':');
        const std::string category = Trimmed(item.substr(0, colon));
        std::string levelName = colon == std::string::npos ? std::string() : Trimmed(item.substr(colon + 1));
        for (char& c : levelName)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        LogLevel level = LogLevel::Debug;
        if (!IsPlainCategory(category) || !FindLevel(levelName, level))
        {
            rejected.push_back(item);
            continue;
        }
        lines += category + " " + levelName + "\n";
    }
    return lines.empty() ? lines : "LogInRelease 1\n" + lines;
}

void CLog::CompleteOutputFileName(bool verbose)
{
    if (m_outputFileName.find('/') == std::string::npos && m_outputFileName.find('\\') == std::string::npos)
    {
        std::string desktop;
        Velmora::GetStandardPath(3, desktop);
        m_outputFileName = desktop + "/" + m_outputFileName;
    }
    if (m_extendedFilename)
        m_outputFileName += "_" + StartTimeStamp();
    if (verbose)
        std::cout << "## Final Output File : " << m_outputFileName << std::endl;
}

void CLog::OpenOutputFile(bool verbose)
{
    if (m_outputFileName.empty() && !m_outputStream.is_open())
    {
        if (verbose)
            std::cout << "#### Output file not open (" << m_outputFileName << ")" << std::endl;
        return;
    }
    if (!m_outputStream.is_open())
    {
        m_outputStream.open(m_outputFileName, std::ios::in | std::ios::out | std::ios::trunc);
        if (!m_outputStream.is_open())
        {
            if (verbose)
                std::cout << "#### Output file not open (" << m_outputFileName << ")" << std::endl;
            return;
        }
    }
    m_outputOpen = true;
    std::cout.rdbuf(m_outputStream.rdbuf());
    std::cout.clear();
    std::cout << "#### Stdout redirected to file " << m_outputFileName << std::endl;
}

// ctime's "Www Mmm dd hh:mm:ss yyyy" becomes "yyyy_Mmm_dd_hh-mm-ss"; a blank-padded day keeps its "_".
std::string CLog::StartTimeStamp() const
{
    const std::time_t start = std::chrono::system_clock::to_time_t(m_startTime);
    char buffer[64] = {};
    if (!ctime_r(&start, buffer))
        return std::string();
    std::string text(buffer);
    std::string converted;
    for (char c : text)
    {
        if (c == '\n')
            continue;
        converted.push_back(c == ' ' ? '_' : (c == ':' ? '-' : c));
    }
    const std::size_t first = converted.find('_');
    const std::size_t last = converted.rfind('_');
    if (first == std::string::npos || first == last)
        return converted;
    return converted.substr(last + 1) + converted.substr(first, last - first);
}
