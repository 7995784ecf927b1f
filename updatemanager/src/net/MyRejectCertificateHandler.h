#pragma once

#include <Poco/Net/InvalidCertificateHandler.h>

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
};

} // namespace Velmora::UpdateManager
