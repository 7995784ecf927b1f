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

// A file only this user can reach, for handing data to a library that reads only files: made
// with O_EXCL|O_NOFOLLOW and mode 0600 inside a fresh directory from mkdtemp (mode 0700) under
// the base directory (empty: the temporary directory); the destructor removes both.
class PrivateTemporaryFile
{
public:
    // Throws std::runtime_error when the directory or the file cannot be made or written.
    PrivateTemporaryFile(const std::string& baseDirectory, const std::string& contents);
    ~PrivateTemporaryFile();

    PrivateTemporaryFile(const PrivateTemporaryFile&) = delete;
    PrivateTemporaryFile& operator=(const PrivateTemporaryFile&) = delete;

    const std::string& Path() const { return m_path; }
    const std::string& Directory() const { return m_directory; }

private:
    std::string m_directory;
    std::string m_path;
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
