#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Velmora::Signing
{

// A maker's Ed25519 private key, used by the publishing tool (never by the updater).
class SigningKey
{
public:
    SigningKey();
    ~SigningKey();

    // Reads a PEM private key; false when unreadable or not Ed25519.
    bool Load(const std::string& pemPath, std::string& error);

    // Raw 64-byte signature over message; false on failure.
    bool Sign(const void* message, std::size_t size, std::string& signature) const;

    // Writes a fresh key pair: the private key (mode 0600, refused when the file exists) and
    // its public key, both PEM.
    static bool Generate(const std::string& privatePath, const std::string& publicPath, std::string& error);

private:
    struct KeyDeleter
    {
        void operator()(EVP_PKEY* key) const;
    };
    std::unique_ptr<EVP_PKEY, KeyDeleter> m_key;
};

} // namespace Velmora::Signing
