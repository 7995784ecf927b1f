#pragma once

#include "CSingleton.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

enum class LogLevel : int
{
    Debug = 0,
    Info = 1,
    Notice = 2,
    Warning = 3,
    Error = 4,
    Except = 5,
    Assert = 6,
};

// Printed name of a level, as it appears in log lines and configuration files.
const char* LogLevelName(LogLevel level);

// The process-wide log. Silent until a configuration enables it: callers ask IsEnabled
// first and only then format their message, so a disabled message costs one test.
class CLog : public CSingleton<CLog>
{
public:
    CLog();
    ~CLog() override;

    bool IsEnabled(const char* category, std::size_t length, LogLevel level);
    void Write(const char* category, std::size_t length, LogLevel level, const std::ostringstream& message);
    std::string FormatLine(const char* category, std::size_t length, LogLevel level,
                           const std::ostringstream& message) const;
    void LoadConfiguration(const std::string& path, bool verbose, bool reportMissing);
    // The same as LoadConfiguration for configuration lines held in memory.
    void LoadConfigurationText(const std::string& lines, bool verbose);

    // "category:level,..." as configuration lines: the console enabled and each named category
    // at its level. Items that are not a category name, ':' and a level name are left out and
    // listed in rejected; without any usable item the result is empty.
    static std::string ShorthandConfiguration(const std::string& shorthand, std::vector<std::string>& rejected);

    bool IsEnabled(std::string_view category, LogLevel level)
    {
        return IsEnabled(category.data(), category.size(), level);
    }
    void Write(std::string_view category, LogLevel level, const std::ostringstream& message)
    {
        Write(category.data(), category.size(), level, message);
    }

private:
    struct Configuration;

    // Both expect m_lock held.
    void ReadConfiguration(std::istream& lines, bool verbose);
    void OpenConfiguredOutput(bool verbose);
    void CompleteOutputFileName(bool verbose);
    void OpenOutputFile(bool verbose);
    std::string StartTimeStamp() const;

    std::map<std::string, LogLevel, std::less<>> m_categories;
    std::string m_outputFileName;
    bool m_extendedFilename = true;
    std::atomic<bool> m_logInRelease{false};
    std::atomic<bool> m_outputOpen{false};
    std::fstream m_outputStream;
    std::chrono::system_clock::time_point m_startTime;
    // Guards the configuration and the categories map, which IsEnabled extends from any thread.
    std::mutex m_lock;
    // Standard output's own buffer, put back when the output file goes away.
    std::streambuf* m_originalStdout;
};

// The logging idiom in one place: nothing is formatted unless the category and level are enabled.
#define VELMORA_LOG(category, level, streamExpression)                                                                 \
    do                                                                                                                 \
    {                                                                                                                  \
        CLog& velmoraLog_ = CLog::Instance();                                                                          \
        if (velmoraLog_.IsEnabled((category), (level)))                                                                \
        {                                                                                                              \
            std::ostringstream velmoraStream_;                                                                         \
            velmoraStream_ << streamExpression;                                                                        \
            velmoraLog_.Write((category), (level), velmoraStream_);                                                    \
        }                                                                                                              \
    } while (false)
