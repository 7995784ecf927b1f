#pragma once

namespace Velmora::UpdateManager
{

// Installs the process-wide client TLS context once: the library's default certificate
// authorities plus the program's own, server certificates verified, failures rejected. A base
// of the update manager so it exists before the first request.
class SSLContextInitializer
{
public:
    enum class Setup
    {
        Now,
        // When the first HTTPS session asks: a run that speaks plain HTTP never pays for it.
        OnFirstHttpsRequest,
    };

    explicit SSLContextInitializer(Setup setup = Setup::Now);
    virtual ~SSLContextInitializer();

    // Installs the context unless it is in place; any thread. Every HTTPS session asks first.
    static void EnsureClientContext();

    SSLContextInitializer(const SSLContextInitializer&) = delete;
    SSLContextInitializer& operator=(const SSLContextInitializer&) = delete;
};

} // namespace Velmora::UpdateManager
