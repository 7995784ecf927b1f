#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Velmora::Tools
{

// Everything the request handlers share: set up before the server starts;
// only the counters change while it runs.
struct ServerSettings
{
    std::string root;
    std::string baseUrl;               // "http://127.0.0.1:PORT", known once bound
    int interruptDownloads = 0;        // how many file downloads to cut
    std::int64_t interruptAfter = 0;   // body bytes sent before a cut
    std::atomic<int> fileDownloads{0}; // file GETs seen so far
    std::mutex logMutex;               // one whole line per request on stderr
};

} // namespace Velmora::Tools
