/*
 * Turns a failed certificate check into a log entry and a sentence for the user, and lets the
 * handshake fail. POCO calls onInvalidCertificate during the handshake, which leaves the sentence
 * in a thread-local string. The code that made the request fetches it afterwards with TakeRefusal,
 * on the same thread, since every thread has a string of its own.
 */
#include "net/MyRejectCertificateHandler.h"

#include "CLog.h"
#include "net/HiddenText.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Net/X509Certificate.h>

#include <openssl/x509_vfy.h>

namespace Velmora::UpdateManager
{

namespace
{

std::string FormatTime(const Poco::DateTime& time)
{
    return Poco::DateTimeFormatter::format(time, Poco::DateTimeFormat::SORTABLE_FORMAT);
}

// The handshake runs on the thread of the request, which reads this once it has failed.
thread_local std::string lastRefusal;

std::string Refusal(int error, const std::string& message)
{
    switch (error)
    {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the server's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the server's certificate is not valid yet";
    // The first is a server certificate that signed itself, the second a chain that ends in a
    // self-signed root not among the trusted ones.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "the server's certificate is self-signed and not trusted";
    // In these cases the chain cannot be followed up to a trusted authority; a server that leaves
    // out an intermediate certificate can end here too.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "the server's certificate is issued by an authority this machine does not trust";
    case X509_V_ERR_CERT_REVOKED:
        return "the server's certificate has been revoked";
    default:
        // Errors without a sentence of their own keep the library's text, so the cause is not
        // lost.
        return "the server's certificate was refused: " + message;
    }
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
    // The present time is logged beside the validity span, so that a wrong clock on this machine
    // can be told from a certificate that really is out of date.
    VELMORA_LOG(category, LogLevel::Error,
                VELMORA_HIDDEN_TEXT("Rejected server certificate")
                    << "\n[LOG] ## " << VELMORA_HIDDEN_TEXT("Subject: ") << certificate.subjectName() << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Issuer: ") << certificate.issuerName() << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Valid from: ") << FormatTime(certificate.validFrom())
                    << VELMORA_HIDDEN_TEXT(" until: ") << FormatTime(certificate.expiresOn()) << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Error ") << errorCert.errorNumber() << VELMORA_HIDDEN_TEXT(" at depth ")
                    << errorCert.errorDepth() << ": " << errorCert.errorMessage() << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Now: ") << FormatTime(Poco::DateTime()));
    // Replaces an earlier refusal that nobody took.
    lastRefusal = Refusal(errorCert.errorNumber(), errorCert.errorMessage());
    errorCert.setIgnoreError(false);
}

std::string MyRejectCertificateHandler::TakeRefusal()
{
    std::string refusal;
    // Swapping with an empty string also clears the stored text, so a later failure of another
    // kind is not put down to this certificate.
    refusal.swap(lastRefusal);
    return refusal;
}

} // namespace Velmora::UpdateManager
