#pragma once

#include "TemporaryDirectory.h"

#include <sstream>
#include <streambuf>
#include <string>

namespace Velmora::Test
{

// Switches the process log on for the given categories and collects what it writes to standard
// output. Read Text() only while no other thread logs (e.g. after a download task has ended).
// The log is destroyed again at the end, so the next test starts with a silent one.
class LogCapture
{
public:
    // One "category level" pair per line, as in a log configuration file.
    explicit LogCapture(const std::string& categories = "web debug\ndownload debug\nupdate_manager debug\n"
                                                        "init debug\ntiming debug\ninstall debug\ndescription debug\n");
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return m_captured.str(); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    void Clear() { m_captured.str(std::string()); }

private:
    TemporaryDirectory m_directory;
    std::ostringstream m_captured;
    std::streambuf* m_saved = nullptr;
};

} // namespace Velmora::Test
