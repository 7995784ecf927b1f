#pragma once

#include <string>

namespace Velmora::Test
{

// A fresh key and a self-signed certificate for a loopback server, written as PEM files into a
// directory. The certificate is its own authority: trusting it means trusting the server.
class TestCertificate
{
public:
    enum class Validity
    {
        // From an hour ago for a week.
        Current,
        // Ended yesterday.
        Expired,
    };

    // subjectAltNames in OpenSSL's notation, e.g. "IP:127.0.0.1,DNS:localhost".
    explicit TestCertificate(const std::string& directory,
                             const std::string& subjectAltNames = "IP:127.0.0.1,DNS:localhost",
                             Validity validity = Validity::Current);

    const std::string& CertificatePath() const { return m_certificatePath; }
    const std::string& KeyPath() const { return m_keyPath; }

private:
    std::string m_certificatePath;
    std::string m_keyPath;
};

} // namespace Velmora::Test
