#pragma once

// Small pieces for tests that run a real server program beside them.
#include <sys/types.h>

namespace Velmora::Test
{

// A port nothing listens on right now (it may be taken before it is used: callers retry).
unsigned short FreeLoopbackPort();

// Whether something accepts connections on 127.0.0.1:port (one-second connect).
bool AnswersOnLoopback(unsigned short port);

// Ends a child the test started: SIGTERM, up to ten seconds to exit, then SIGKILL. pid is -1
// afterwards; a pid of 0 or less is left alone.
void TerminateChild(pid_t& pid);

} // namespace Velmora::Test
