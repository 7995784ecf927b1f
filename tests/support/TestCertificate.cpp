#include "TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace Velmora::Test
{

namespace
{

struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileClose
{
    void operator()(FILE* file) const { std::fclose(file); }
};

void AddExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        throw std::runtime_error("bad certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

} // namespace

TestCertificate::TestCertificate(const std::string& directory, const std::string& subjectAltNames, Validity validity)
    : m_certificatePath(directory + "/server-cert.pem"), m_keyPath(directory + "/server-key.pem")
{
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    if (!key || !certificate)
        throw std::runtime_error("cannot create a test key");

    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    const long day = 24L * 3600;
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), validity == Validity::Expired ? -2 * day : -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validity == Validity::Expired ? -day : 7 * day);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velmora Test Server"),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate.get(), NID_subject_alt_name, subjectAltNames.c_str());
    if (!X509_sign(certificate.get(), key.get(), EVP_sha256()))
        throw std::runtime_error("cannot sign the test certificate");

    std::unique_ptr<FILE, FileClose> certificateFile(std::fopen(m_certificatePath.c_str(), "w"));
    std::unique_ptr<FILE, FileClose> keyFile(std::fopen(m_keyPath.c_str(), "w"));
    if (!certificateFile || !keyFile || !PEM_write_X509(certificateFile.get(), certificate.get()) ||
        !PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        throw std::runtime_error("cannot write the test certificate");
}

} // namespace Velmora::Test
