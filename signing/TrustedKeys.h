#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Signing
{

// The maker's Ed25519 public keys that a release or package must be signed with. A signature
// counts when any one of the keys verifies it (a maker can roll its key over).
class TrustedKeys
{
public:
    TrustedKeys();
    ~TrustedKeys();
    TrustedKeys(TrustedKeys&&) noexcept;
    TrustedKeys& operator=(TrustedKeys&&) noexcept;

    // Reads every PEM "PUBLIC KEY" block of the file; only Ed25519 keys are kept. False (and
    // no keys) when the file cannot be read or holds no Ed25519 key.
    bool Load(const std::string& pemPath);
    bool LoadText(const std::string& pemText);

    // The keys the running program's bundle carries (resource "ReleaseKeys.pem").
    static TrustedKeys FromBundle();

    bool Empty() const { return m_keys.empty(); }
    std::size_t Size() const { return m_keys.size(); }

    // True when the raw 64-byte signature over message verifies against one of the keys.
    bool Verify(const void* message, std::size_t size, const std::string& signature) const;

private:
    struct KeyDeleter
    {
        void operator()(EVP_PKEY* key) const;
    };
    std::vector<std::unique_ptr<EVP_PKEY, KeyDeleter>> m_keys;
};

// Base64 text on one line, and back. Decoding takes only the one canonical text (no white space,
// no stray bits, so a signed text cannot be varied) of at most maximumSize bytes.
std::string EncodeBase64(const std::string& raw);
bool DecodeBase64(const std::string& text, std::size_t maximumSize, std::string& raw);

// Base64 text of a raw signature, and back; decoding fails unless it gives exactly 64 bytes.
std::string EncodeSignature(const std::string& raw);
bool DecodeSignature(const std::string& text, std::string& raw);

} // namespace Velmora::Signing
