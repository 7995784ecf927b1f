#include "net/MyRejectCertificateHandler.h"

#include "CLog.h"
#include "net/HiddenText.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Net/X509Certificate.h>

namespace Velmora::UpdateManager
{

namespace
{

std::string FormatTime(const Poco::DateTime& time)
{
    return Poco::DateTimeFormatter::format(time, Poco::DateTimeFormat::SORTABLE_FORMAT);
}

} // namespace

MyRejectCertificateHandler::MyRejectCertificateHandler(bool handleErrorsOnServerSide)
    : Poco::Net::InvalidCertificateHandler(handleErrorsOnServerSide)
{
}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

void MyRejectCertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& errorCert)
{
    const std::string category = VELMORA_HIDDEN_TEXT("web");
    const Poco::Net::X509Certificate& certificate = errorCert.certificate();
    VELMORA_LOG(category, LogLevel::Error,
                VELMORA_HIDDEN_TEXT("Rejected server certificate")
                    << "\n[LOG] ## " << VELMORA_HIDDEN_TEXT("Subject: ") << certificate.subjectName() << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Issuer: ") << certificate.issuerName() << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Valid from: ") << FormatTime(certificate.validFrom())
                    << VELMORA_HIDDEN_TEXT(" until: ") << FormatTime(certificate.expiresOn()) << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Error ") << errorCert.errorNumber() << VELMORA_HIDDEN_TEXT(" at depth ")
                    << errorCert.errorDepth() << ": " << errorCert.errorMessage() << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Now: ") << FormatTime(Poco::DateTime()));
    errorCert.setIgnoreError(false);
}

} // namespace Velmora::UpdateManager
