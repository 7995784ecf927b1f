#pragma once

#include "TemporaryDirectory.h"

#include <sstream>
#include <streambuf>
#include <string>

namespace Velmora::Test
{

// Switches the process log on for the given categories and collects what it writes to standard
// output. Read Text() only while no other thread logs (e.g. after a download task has ended).
// The log is destroyed (or silenced) again at the end, so the next test starts with a silent one.
class LogCapture
{
public:
    // What happens to the log when the capture ends.
    enum class Ending
    {
        DestroyLog,
        // Loads an empty configuration instead: safe while other threads may still be logging.
        SilenceLog,
    };

    // One "category level" pair per line, as in a log configuration file.
    explicit LogCapture(const std::string& categories = "web debug\ndownload debug\nupdate_manager debug\n"
                                                        "init debug\ntiming debug\ninstall debug\ndescription debug\n",
                        Ending ending = Ending::DestroyLog);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return m_captured.str(); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    void Clear() { m_captured.str(std::string()); }

private:
    TemporaryDirectory m_directory;
    Ending m_ending;
    std::ostringstream m_captured;
    std::streambuf* m_saved = nullptr;
};

} // namespace Velmora::Test
