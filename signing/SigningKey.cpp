/*
 * Loads an Ed25519 private key from PEM, signs messages with it and writes new key pairs to disk.
 * Sign needs an earlier successful Load, which fills m_key. Generate is static and loads nothing:
 * to sign with a new pair, its private file has to go through Load. OpenSSL objects sit in
 * unique_ptr with matching deleters, so the early returns release them.
 */
#include "SigningKey.h"

#include "CLog.h"
#include "FileUtilities.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Velmora::Signing
{

namespace
{

constexpr const char* LogCategory = "signing";
constexpr std::size_t SignatureSize = 64;

// Gives OpenSSL a valid pointer for a message of size 0, where the caller's pointer may be null.
const unsigned char EmptyMessage[1] = {0};

struct BioDeleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// An encrypted key would otherwise make OpenSSL prompt on the terminal; it is
// refused instead.
int NoPassphrase(char*, int, int, void*)
{
    // A negative length tells OpenSSL that the callback failed, so reading an encrypted key ends
    // with a null key in Load.
    return -1;
}

// Takes the oldest queued error and drops the rest, so they cannot turn up in a later, unrelated
// message. A second call in a row finds nothing left.
std::string OpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

enum class KeyHalf
{
    Private,
    Public,
};

// Writes the PEM text in bio to a new file; the private key's file must not
// exist yet, so an existing key is never overwritten and the new one never
// passes through a wider mode.
Result WritePem(BIO* bio, const std::string& path, KeyHalf half)
{
    const bool privateKey = half == KeyHalf::Private;
    BUF_MEM* buffer = nullptr;
    // The buffer still belongs to bio and must not be freed here.
    BIO_get_mem_ptr(bio, &buffer);
    // O_EXCL makes an existing private key an error, while an existing public key file is
    // replaced. O_NOFOLLOW refuses a path whose last part is a symbolic link.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (privateKey ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, privateKey ? 0600 : 0644);
    if (fd < 0)
    {
        return Result::Failure("cannot create " + path + ": " + std::strerror(errno));
    }
    const bool written = buffer != nullptr && WriteAll(fd, buffer->data, buffer->length) && ::fsync(fd) == 0;
    // Saved at once, because close may change errno.
    const int writeErrno = errno;
    ::close(fd);
    if (!written)
    {
        // The partial file is removed; a private one left behind would make the next attempt fail
        // on O_EXCL.
        const std::string error = "cannot write " + path + ": " + std::strerror(writeErrno);
        ::unlink(path.c_str());
        return Result::Failure(error);
    }
    return Result::Success();
}

} // namespace

void SigningKey::KeyDeleter::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() = default;

// The old key goes first, so after a failed Load no key is held and Sign returns false.
Result SigningKey::Load(const std::string& pemPath)
{
    m_key.reset();
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(pemPath.c_str(), "rb"));
    if (!bio)
    {
        ERR_clear_error();
        return Result::Failure("cannot read the signing key " + pemPath);
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!key)
    {
        return Result::Failure(pemPath + " holds no readable (unencrypted) PEM private key: " + OpenSslError());
    }
    if (EVP_PKEY_is_a(key.get(), "ED25519") != 1)
    {
        return Result::Failure(pemPath + " holds a " + EVP_PKEY_get0_type_name(key.get()) + " key, not an Ed25519 key");
    }
    m_key = std::move(key);
    return Result::Success();
}

// signature is set only on success; on failure it keeps its old value.
bool SigningKey::Sign(const void* message, std::size_t size, std::string& signature) const
{
    if (!m_key)
        return false;
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 signs the message itself, so there is no separate digest (NULL md).
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Cannot start signing: " << OpenSslError());
        return false;
    }
    // length goes in as the buffer's capacity and comes back as the number of bytes written, which
    // must again be 64.
    std::string raw(SignatureSize, '\0');
    std::size_t length = raw.size();
    const auto* bytes = size == 0 ? EmptyMessage : static_cast<const unsigned char*>(message);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(raw.data()), &length, bytes, size) != 1 ||
        length != SignatureSize)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Signing failed: " << OpenSslError());
        return false;
    }
    signature = std::move(raw);
    return true;
}

Result SigningKey::Generate(const std::string& privatePath, const std::string& publicPath)
{
    // With one path for both, opening the public file with O_TRUNC would wipe the private key just
    // written.
    if (privatePath.empty() || publicPath.empty() || privatePath == publicPath)
    {
        return Result::Failure("the private and the public key need two different files");
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
    {
        return Result::Failure("cannot make an Ed25519 key: " + OpenSslError());
    }
    // The private PEM text is held in OpenSSL's secure heap where one is set up; the public text
    // needs no such care.
    std::unique_ptr<BIO, BioDeleter> privatePem(BIO_new(BIO_s_secmem()));
    std::unique_ptr<BIO, BioDeleter> publicPem(BIO_new(BIO_s_mem()));
    if (!privatePem || !publicPem ||
        PEM_write_bio_PrivateKey(privatePem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicPem.get(), key.get()) != 1)
    {
        return Result::Failure("cannot write the key as PEM: " + OpenSslError());
    }
    // The private key goes first: if its file exists already, this fails before the public file of
    // the existing pair is overwritten.
    if (Result written = WritePem(privatePem.get(), privatePath, KeyHalf::Private); !written)
        return written;
    if (Result written = WritePem(publicPem.get(), publicPath, KeyHalf::Public); !written)
    {
        // Half a pair is of no use; the private key was new, so it goes again.
        ::unlink(privatePath.c_str());
        return written;
    }
    return Result::Success();
}

} // namespace Velmora::Signing
