#pragma once

// Small pieces for tests that run a real server program beside them.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace Velmora::Test
{

// A port nothing listens on right now (it may be taken before it is used: callers retry).
unsigned short FreeLoopbackPort();

// Whether something accepts connections on 127.0.0.1:port (one-second connect).
bool AnswersOnLoopback(unsigned short port);

// Ends a child the test started: SIGTERM, up to ten seconds to exit, then SIGKILL. pid is -1
// afterwards; a pid of 0 or less is left alone.
void TerminateChild(pid_t& pid);

// The live processes whose parent is parent, found in /proc (readable by any user).
std::vector<pid_t> ChildProcesses(pid_t parent);

// The real uid of a process, from /proc/PID/status; -1 when it is gone.
long ProcessUid(pid_t pid);

// The state letter of /proc/PID/stat ('R', 'S', 'T' for stopped, ...); 0 when it is gone.
char ProcessState(pid_t pid);

// Where each open descriptor of a process leads (readlink of /proc/PID/fd/N), by number.
// Needs the right to look into the process (root's, for one that is not dumpable).
std::vector<std::pair<int, std::string>> OpenDescriptors(pid_t pid);

} // namespace Velmora::Test
