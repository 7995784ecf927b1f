#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Testing
{

// A private X server (and optionally a window manager) for one test program. The display
// number is chosen by Xvfb itself (-displayfd), so parallel test programs never collide.
class XvfbSession
{
public:
    XvfbSession() = default;
    ~XvfbSession();
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    // Always-on-top is only visible to a window manager, so GUI tests run one.
    enum class WindowManager
    {
        None,
        Openbox,
    };

    // Starts Xvfb with one screen of the given size; with a window manager, waits until it
    // has announced itself on the root window. Sets DISPLAY for this process.
    bool Start(int width, int height, WindowManager windowManager);
    void Stop();

    const std::string& Display() const { return display; }

private:
    bool WaitForWindowManager();

    pid_t serverPid = -1;
    pid_t managerPid = -1;
    std::string display;
};

// Geometry and state of a top-level window as the X server and the window manager see them.
struct WindowFacts
{
    unsigned long id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
    bool above = false;
};

// Looks for a viewable top-level window with the given title (WM_NAME or _NET_WM_NAME).
std::optional<WindowFacts> FindWindow(const std::string& title);
// All titles of viewable windows, for diagnostics and "no window" checks.
std::vector<std::string> ViewableWindowTitles();
// A real pointer click (XTEST) at root coordinates; false when XTEST is not available.
bool ClickAt(int x, int y);
// Colour of one screen pixel as 0xRRGGBB, or -1.
long ScreenPixel(int x, int y);
// Saves the whole screen as an image file (the format follows the extension).
bool SaveScreenshot(const std::string& path);

// A child process with its standard output and error collected into files.
struct ChildResult
{
    bool finished = false;
    int exitStatus = -1;
    std::string out;
    std::string err;
};

class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // extraEnvironment entries replace or add variables; an empty value removes one.
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& extraEnvironment = {});
    // Waits up to the time-out (a hang guard, never a pass condition).
    ChildResult Wait(int timeoutSeconds);
    bool Running();
    void Kill();
    std::string Output() const;
    // Standard error so far, while the child still runs.
    std::string ErrorOutput() const;
    pid_t Pid() const { return pid; }

private:
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    std::string outPath;
    std::string errPath;
};

// Polls a condition until it holds or the time-out ends (a hang guard).
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutSeconds);

} // namespace Velmora::Testing

#include <chrono>
#include <thread>

template <typename Condition>
bool Velmora::Testing::WaitUntil(Condition condition, int timeoutSeconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}
