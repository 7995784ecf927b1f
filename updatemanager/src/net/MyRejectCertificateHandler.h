#pragma once

#include <Poco/Net/InvalidCertificateHandler.h>

#include <string>

namespace Velmora::UpdateManager
{

// Client-side certificate handler: logs the certificate that failed verification and lets the
// handshake fail.
class MyRejectCertificateHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    explicit MyRejectCertificateHandler(bool handleErrorsOnServerSide = false);
    ~MyRejectCertificateHandler() override;

    void onInvalidCertificate(const void* pSender, Poco::Net::VerificationErrorArgs& errorCert) override;

    // Why the last certificate this thread refused failed, in words for the user (expired,
    // self-signed, ...), and forgets it; empty when none was refused since the last call.
    static std::string TakeRefusal();
};

} // namespace Velmora::UpdateManager
