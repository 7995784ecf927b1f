#pragma once

#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>

namespace Poco::Velmora
{

// Client-side passphrase handler: the client has no private key, so every request gets "".
class MyEmptyPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    explicit MyEmptyPassphraseHandler(bool onServerSide = false);
    ~MyEmptyPassphraseHandler() override;

    void onPrivateKeyRequested(const void* pSender, std::string& privateKey) override;
};

// Client-side certificate handler: logs the certificate that failed verification and lets the
// handshake fail.
class MyRejectCertificateHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    explicit MyRejectCertificateHandler(bool handleErrorsOnServerSide = false);
    ~MyRejectCertificateHandler() override;

    void onInvalidCertificate(const void* pSender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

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

} // namespace Poco::Velmora
