/*
 * Runs a private X server and, on request, a window manager as child processes, and lets tests
 * look at the screen and click on it. A session has to be started first, because it puts the new
 * display number in DISPLAY, which the query functions and later children use. Queries for windows
 * and pixels open their own connection and close it on return, so nothing is kept between them.
 * Other programs run with both output streams sent to temporary files, readable during and after
 * the run. Every child gets its own process group, so a signal to the group also reaches what it
 * started.
 */
#include "XvfbSession.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#ifdef VELMORA_HAVE_XTEST
#include <X11/extensions/XTest.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace Velmora::Testing
{

namespace
{

// Returns the child's pid, or -1 when fork fails. A negative outFd or errFd sends that stream to
// /dev/null, and keepFd is the one further descriptor the child inherits. The argument arrays are
// built before the fork, because allocating memory in the child of a threaded program can block
// for good.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int outFd, int errFd,
            int keepFd)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execve finds the end of both arrays by a null pointer.
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& e : environment)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0)
    {
        // Own process group, so that a kill reaches everything the child starts.
        setpgid(0, 0);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(outFd >= 0 ? outFd : devNull, STDOUT_FILENO);
        dup2(errFd >= 0 ? errFd : devNull, STDERR_FILENO);
        // Closes what the child inherited from the test program, such as sockets and pipe ends
        // that would otherwise stay open as long as it runs. The streams set up above are copies
        // at 0 to 2 and are not affected.
        for (int fd = 3; fd < 1024; ++fd)
        {
            if (fd != keepFd)
                close(fd);
        }
        // execve does not search PATH, so callers pass the full path of the program.
        execve(args[0], args.data(), env.data());
        // Reached only when execve failed; 127 is the shell's code for a command not found. _exit
        // skips the exit handlers and buffered output copied from the parent.
        _exit(127);
    }
    return pid;
}

std::vector<std::string> CurrentEnvironment(const std::map<std::string, std::string>& changes)
{
    std::map<std::string, std::string> values;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            values[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes)
    {
        // An empty value removes the variable: {"DISPLAY", ""} gives a child without DISPLAY, not
        // one with an empty DISPLAY.
        if (value.empty())
            values.erase(name);
        else
            values[name] = value;
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : values)
        result.push_back(name + "=" + value);
    return result;
}

// Asks the child to end, looks for it 100 times at 20 ms, about 2 seconds, then kills it. Setting
// pid to -1 makes a second call do nothing.
void StopChild(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    // The child is also signalled by its own pid, since its group does not exist until it has
    // reached setpgid.
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i)
    {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
        {
            pid = -1;
            return;
        }
        usleep(20000);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TextProperty(Display* display, Window window, const char* name)
{
    Atom property = XInternAtom(display, name, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // Any type: toolkits store titles as STRING, UTF8_STRING or COMPOUND_TEXT.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 8)
    {
        // The length asked for is in units of 32 bits, so at most 4096 bytes of a title are read.
        // With format 8, count is a number of bytes.
        text.assign(reinterpret_cast<char*>(data), count);
    }
    if (data != nullptr)
        XFree(data);
    return text;
}

std::string WindowTitle(Display* display, Window window)
{
    // _NET_WM_NAME is UTF-8 by its standard and is preferred; the older WM_NAME serves windows
    // that do not set it.
    const std::string title = TextProperty(display, window, "_NET_WM_NAME");
    return title.empty() ? TextProperty(display, window, "WM_NAME") : title;
}

bool HasAboveState(Display* display, Window window)
{
    Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr)
    {
        // Xlib returns 32-bit properties as an array of long, also where long has 64 bits, so
        // reading them as Atom is right on both.
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            found = found || atoms[i] == above;
    }
    if (data != nullptr)
        XFree(data);
    return found;
}

// Walks the whole window tree: a window manager reparents clients into frames.
void Walk(Display* display, Window window, const std::function<void(Window)>& visit)
{
    visit(window);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // The query fails for a window that has vanished since its parent was listed, and that branch
    // is then skipped.
    if (XQueryTree(display, window, &root, &parent, &children, &count))
    {
        for (unsigned int i = 0; i < count; ++i)
            Walk(display, children[i], visit);
        if (children != nullptr)
            XFree(children);
    }
}

// Xlib's default handler ends the program on such an error, so it has to be replaced.
int IgnoreErrors(Display*, XErrorEvent*)
{
    // Windows may vanish while they are being looked at.
    return 0;
}

struct Connection
{
    // The handler applies to the whole process, not just to this connection. display is null when
    // no server answers, which each user checks first.
    Connection() : display(XOpenDisplay(nullptr)) { XSetErrorHandler(IgnoreErrors); }
    ~Connection()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
    Display* display;
};

} // namespace

XvfbSession::~XvfbSession()
{
    Stop();
}

bool XvfbSession::Start(int width, int height, WindowManager windowManager)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // Xvfb picks a free display itself and writes its number to the given descriptor, which is
    // therefore the one kept open in the child.
    serverPid = Spawn(
        {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        CurrentEnvironment({}), -1, -1, fds[1]);
    // With the parent's copy closed, the read below sees the end of the pipe if Xvfb dies;
    // otherwise only the timeout would end the wait.
    close(fds[1]);

    // Xvfb writes its display number once it accepts connections.
    std::string number;
    pollfd readable{fds[0], POLLIN, 0};
    while (poll(&readable, 1, 30000) > 0)
    {
        char c = 0;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty())
    {
        Stop();
        return false;
    }
    display = ":" + number;
    // Set before the window manager is started, because it and XOpenDisplay(nullptr) find the
    // server through this variable.
    setenv("DISPLAY", display.c_str(), 1);

    if (windowManager == WindowManager::Openbox)
    {
        managerPid = Spawn({"/usr/bin/openbox", "--sm-disable"}, CurrentEnvironment({}), -1, -1, -1);
        if (!WaitForWindowManager())
        {
            Stop();
            return false;
        }
    }
    return true;
}

bool XvfbSession::WaitForWindowManager()
{
    return WaitUntil(
        [] {
            Connection connection;
            if (connection.display == nullptr)
                return false;
            // A window manager that follows the EWMH standard puts this property on the root
            // window, so its presence shows that one is running.
            Atom check = XInternAtom(connection.display, "_NET_SUPPORTING_WM_CHECK", False);
            Atom type = None;
            int format = 0;
            unsigned long count = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            const bool found =
                XGetWindowProperty(connection.display, DefaultRootWindow(connection.display), check, 0, 1, False,
                                   XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                count == 1;
            if (data != nullptr)
                XFree(data);
            return found;
        },
        30);
}

void XvfbSession::Stop()
{
    // The window manager is a client of the server, so it is stopped first.
    StopChild(managerPid);
    StopChild(serverPid);
}

std::optional<WindowFacts> FindWindow(const std::string& title)
{
    Connection connection;
    if (connection.display == nullptr)
        return std::nullopt;
    Display* d = connection.display;
    const Window root = DefaultRootWindow(d);
    std::optional<WindowFacts> result;
    Walk(d, root, [&](Window w) {
        // The walk cannot be cut short, so once a match is stored the remaining windows are passed
        // over. Parents come before children, so the outermost match wins.
        if (result || w == root || WindowTitle(d, w) != title)
            return;
        XWindowAttributes attributes;
        // IsViewable also requires all ancestors to be mapped, so a window in a hidden frame does
        // not count.
        if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable)
            return;
        WindowFacts facts;
        facts.id = w;
        facts.width = attributes.width;
        facts.height = attributes.height;
        facts.viewable = true;
        Window child = 0;
        // The attributes give a position relative to the parent, which may be a window manager's
        // frame. This turns the window's corner into screen coordinates.
        XTranslateCoordinates(d, w, root, 0, 0, &facts.x, &facts.y, &child);
        facts.above = HasAboveState(d, w);
        result = facts;
    });
    return result;
}

std::vector<std::string> ViewableWindowTitles()
{
    std::vector<std::string> titles;
    Connection connection;
    if (connection.display == nullptr)
        return titles;
    Display* d = connection.display;
    Walk(d, DefaultRootWindow(d), [&](Window w) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable)
        {
            const std::string title = WindowTitle(d, w);
            if (!title.empty())
                titles.push_back(title);
        }
    });
    return titles;
}

// True says that the events were sent to the server, not that a window took them. False means no
// XTest at build time, no server, or a server without the extension.
bool ClickAt(int x, int y)
{
#ifndef VELMORA_HAVE_XTEST
    (void)x;
    (void)y;
    return false;
#else
    Connection connection;
    if (connection.display == nullptr)
        return false;
    Display* d = connection.display;
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor))
        return false;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    // Each XSync waits until the server has handled the event, so the pointer is in place before
    // the button goes down.
    XSync(d, False);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    return true;
#endif
}

// Returns the colour as 0xRRGGBB on the 24-bit screen. The -1 for a failure, such as a point off
// the screen, cannot be mistaken for a colour, as those run from 0 to 0xFFFFFF.
long ScreenPixel(int x, int y)
{
    Connection connection;
    if (connection.display == nullptr)
        return -1;
    XImage* image =
        XGetImage(connection.display, DefaultRootWindow(connection.display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return -1;
    const long pixel = static_cast<long>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return pixel;
}

bool SaveScreenshot(const std::string& path)
{
    ChildProcess import;
    if (!import.Start("/usr/bin/import", {"-window", "root", path}))
        return false;
    // If the program has not ended after 60 seconds this returns false, and the destructor of
    // import kills it.
    const ChildResult result = import.Wait(60);
    return result.finished && result.exitStatus == 0;
}

ChildProcess::~ChildProcess()
{
    // The child is ended before its output files are removed.
    Kill();
    if (!outPath.empty())
        unlink(outPath.c_str());
    if (!errPath.empty())
        unlink(errPath.c_str());
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& extraEnvironment)
{
    char outTemplate[] = "/tmp/velmora-child-out-XXXXXX";
    char errTemplate[] = "/tmp/velmora-child-err-XXXXXX";
    const int outFd = mkstemp(outTemplate);
    const int errFd = mkstemp(errTemplate);
    if (outFd < 0 || errFd < 0)
        return false;
    outPath = outTemplate;
    errPath = errTemplate;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid = Spawn(argv, CurrentEnvironment(extraEnvironment), outFd, errFd, -1);
    // The child writes through its own copies, so the parent's can be closed at once.
    close(outFd);
    close(errFd);
    reaped = false;
    return pid > 0;
}

bool ChildProcess::Running()
{
    if (pid <= 0 || reaped)
        return false;
    // This call also collects an ended child and stores its status for Wait. Afterwards the pid
    // may go to another process, so reaped keeps it from being used again.
    if (waitpid(pid, &status, WNOHANG) == pid)
    {
        reaped = true;
        return false;
    }
    return true;
}

ChildResult ChildProcess::Wait(int timeoutSeconds)
{
    ChildResult result;
    result.finished = WaitUntil([this] { return !Running(); }, timeoutSeconds);
    // A normal end gives the exit code; an end by a signal gives 128 plus its number, so SIGKILL,
    // 9, gives 137.
    if (result.finished && reaped)
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The output is read after a timeout too. The child is then still running, and the text is
    // what it has written so far.
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

void ChildProcess::Kill()
{
    if (pid > 0 && !reaped)
    {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        reaped = true;
    }
}

std::string ChildProcess::Output() const
{
    // Reads the file anew on each call, so a caller can poll a running child for its first line.
    return ReadFile(outPath);
}

std::string ChildProcess::ErrorOutput() const
{
    return ReadFile(errPath);
}

} // namespace Velmora::Testing
