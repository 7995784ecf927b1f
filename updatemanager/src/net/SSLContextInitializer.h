#pragma once

namespace Velmora::UpdateManager
{

// Installs the process-wide client TLS context once, on construction: the library's default
// certificate authorities plus the program's own, server certificates verified, failures
// rejected. A base of the update manager so it exists before the first request.
class SSLContextInitializer
{
public:
    SSLContextInitializer();
    virtual ~SSLContextInitializer();

    SSLContextInitializer(const SSLContextInitializer&) = delete;
    SSLContextInitializer& operator=(const SSLContextInitializer&) = delete;
};

} // namespace Velmora::UpdateManager
