/*
 * Holds the Ed25519 public keys that signatures are checked against, and turns signatures into
 * base64 text and back. Keys from a file or the bundle end up in LoadText, which replaces the
 * earlier set and keeps nothing if a block is broken. Verify accepts a signature that matches any
 * key held, so an empty set verifies nothing. The base64 functions need no keys and take one
 * written form only.
 */
#include "TrustedKeys.h"

#include "BundleResources.h"
#include "CLog.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace Velmora::Signing
{

namespace
{

constexpr const char* LogCategory = "signing";
constexpr std::size_t SignatureSize = 64;

// The most a key file may hold: a few keys are a few hundred bytes.
constexpr std::streamoff MaximumKeyFileSize = 1024 * 1024;

// Used for a message of size 0, so that OpenSSL gets a valid pointer even if the caller's is null.
const unsigned char EmptyMessage[1] = {0};

struct BioDeleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool IsEd25519(const EVP_PKEY* key)
{
    return EVP_PKEY_is_a(key, "ED25519") == 1;
}

// Only a result of 1 is a match; 0 (wrong signature) and negative values (an error) both give
// false. Errors stay in OpenSSL's queue for the caller to clear.
bool VerifyWith(EVP_PKEY* key, const void* message, std::size_t size, const std::string& signature)
{
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 signs the message itself, so there is no separate digest (NULL md).
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1)
        return false;
    const auto* bytes = size == 0 ? EmptyMessage : static_cast<const unsigned char*>(message);
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            bytes, size) == 1;
}

} // namespace

void TrustedKeys::KeyDeleter::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

TrustedKeys::TrustedKeys() = default;
TrustedKeys::~TrustedKeys() = default;
TrustedKeys::TrustedKeys(TrustedKeys&&) noexcept = default;
TrustedKeys& TrustedKeys::operator=(TrustedKeys&&) noexcept = default;

// The keys are cleared before anything can fail, so false always means that no key is held.
bool TrustedKeys::Load(const std::string& pemPath)
{
    m_keys.clear();
    std::ifstream in(pemPath, std::ios::binary);
    if (!in)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Cannot read the release keys " << pemPath);
        return false;
    }
    std::string text;
    in.seekg(0, std::ios::end);
    // The size is taken before reading, so an oversized file is never pulled into memory. tellg
    // gives -1 when it fails, which the check below refuses too.
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || size > MaximumKeyFileSize)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "The release keys " << pemPath << " are not a key file");
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Cannot read the release keys " << pemPath);
        return false;
    }
    if (!LoadText(text))
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "No usable Ed25519 key in " << pemPath);
        return false;
    }
    return true;
}

bool TrustedKeys::LoadText(const std::string& pemText)
{
    m_keys.clear();
    // The limit also keeps the cast to int below in range.
    if (pemText.size() > static_cast<std::size_t>(MaximumKeyFileSize))
        return false;
    // The BIO reads pemText in place without copying it, so the text must outlive it.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
    if (!bio)
        return false;

    // A stale error from an earlier call could otherwise pass for the reason why the loop ended.
    ERR_clear_error();
    // Block by block, so that the end of the text is told apart from a broken block: a broken
    // block means the file is not what the maker wrote, and then none of it is trusted.
    for (;;)
    {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
            break;
        const std::string blockName = name;
        OPENSSL_free(name);
        OPENSSL_free(header);
        // Other kinds of block (a certificate, a private key by mistake) are not keys to trust.
        if (blockName != PEM_STRING_PUBLIC)
        {
            // The block may be a private key, so its bytes are wiped before the memory is
            // released.
            OPENSSL_clear_free(data, static_cast<std::size_t>(length));
            continue;
        }
        const unsigned char* cursor = data;
        std::unique_ptr<EVP_PKEY, KeyDeleter> key(d2i_PUBKEY(nullptr, &cursor, length));
        // d2i_PUBKEY moves cursor past what it used. If a key of 44 bytes is followed by one more,
        // cursor stops at data + 44 instead of data + 45 and the block is refused. This must be
        // asked before data is freed.
        const bool whole = key && cursor == data + length;
        OPENSSL_free(data);
        if (!whole)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error, "A release key block is malformed; no key is trusted");
            ERR_clear_error();
            m_keys.clear();
            return false;
        }
        // A key of another type is skipped without failing the load: RSA plus Ed25519 leaves one
        // key, RSA alone leaves none and gives false at the end.
        if (IsEd25519(key.get()))
            m_keys.push_back(std::move(key));
        else
            VELMORA_LOG(LogCategory, LogLevel::Warning,
                        "Ignoring a release key of type " << EVP_PKEY_get0_type_name(key.get())
                                                          << "; only Ed25519 keys are used");
    }
    // "No start line" is how PEM_read_bio reports that no further block follows, the normal end.
    // Text without any block ends the same way and fails below because no key was found.
    const unsigned long reason = ERR_peek_last_error();
    ERR_clear_error();
    if (!(ERR_GET_LIB(reason) == ERR_LIB_PEM && ERR_GET_REASON(reason) == PEM_R_NO_START_LINE))
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "The release keys are not readable PEM; no key is trusted");
        m_keys.clear();
        return false;
    }
    return !m_keys.empty();
}

// Never reports failure itself: without usable keys it returns an empty set, whose Verify is
// always false. Load's result can be ignored because it logs and clears on its own.
TrustedKeys TrustedKeys::FromBundle()
{
    TrustedKeys keys;
    std::string path;
    if (!Platform::FindBundleResource("ReleaseKeys.pem", path))
        VELMORA_LOG(LogCategory, LogLevel::Error, "The bundle carries no release keys (ReleaseKeys.pem)");
    else
        keys.Load(path);
    return keys;
}

bool TrustedKeys::Verify(const void* message, std::size_t size, const std::string& signature) const
{
    if (signature.size() != SignatureSize)
        return false;
    // One match is enough, so several keys can be valid side by side, and their order does not
    // affect the result.
    for (const auto& key : m_keys)
    {
        if (VerifyWith(key.get(), message, size, signature))
            return true;
    }
    // Failed attempts may leave errors queued, which a later OpenSSL call would report as its own.
    ERR_clear_error();
    return false;
}

std::string EncodeBase64(const std::string& raw)
{
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    // Poco breaks lines by default; 0 turns that off, since the seal needs the signature on one
    // line.
    encoder.rdbuf()->setLineLength(0);
    encoder.write(raw.data(), static_cast<std::streamsize>(raw.size()));
    // Writes the last incomplete group with its '='; without it up to two final bytes would be
    // missing.
    encoder.close();
    return text.str();
}

// For 64 bytes the limit is (64 + 2) / 3 * 4 = 88 characters. As 65 or 66 bytes fill 88 characters
// too, the decoded size is checked again. raw is set on success only.
bool DecodeBase64(const std::string& text, std::size_t maximumSize, std::string& raw)
{
    // Four characters for every three bytes: longer text cannot be what is wanted. Groups of
    // four of base64's own characters, with at most two '=' at the end: the decoder never
    // meets what it would throw on (only the canonical text is taken anyway).
    if (text.size() > (maximumSize + 2) / 3 * 4 || text.size() % 4 != 0)
        return false;
    const std::size_t last = text.find_last_not_of('=');
    // "QQ==" has its last other character at 1, so the padding is 4 - 1 - 1 = 2. Text of '=' alone
    // counts as padding throughout and is refused.
    const std::size_t padding = last == std::string::npos ? text.size() : text.size() - last - 1;
    if (padding > 2 || text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") <
                           text.size() - padding)
        return false;
    std::string decoded;
    try
    {
        std::istringstream in(text);
        Poco::Base64Decoder decoder(in);
        decoded.assign(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    // Encoding again refuses second spellings: "QR==" decodes to the same byte as "QQ==", but only
    // "QQ==" is what EncodeBase64 writes.
    if (decoded.size() > maximumSize || EncodeBase64(decoded) != text)
        return false;
    raw = std::move(decoded);
    return true;
}

std::string EncodeSignature(const std::string& raw)
{
    return EncodeBase64(raw);
}

// DecodeBase64 only sets an upper bound, so shorter results, such as that of an empty text, are
// refused by the exact size here.
bool DecodeSignature(const std::string& text, std::string& raw)
{
    std::string decoded;
    if (!DecodeBase64(text, SignatureSize, decoded) || decoded.size() != SignatureSize)
        return false;
    raw = std::move(decoded);
    return true;
}

} // namespace Velmora::Signing
