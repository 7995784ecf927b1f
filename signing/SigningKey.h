#pragma once

#include "Result.h"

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

    // Reads a PEM private key; fails when unreadable or not Ed25519.
    Result Load(const std::string& pemPath);

    // Raw 64-byte signature over message; false on failure.
    bool Sign(const void* message, std::size_t size, std::string& signature) const;

    // Writes a fresh key pair: the private key (mode 0600, refused when the file exists) and
    // its public key, both PEM.
    static Result Generate(const std::string& privatePath, const std::string& publicPath);

private:
    struct KeyDeleter
    {
        void operator()(EVP_PKEY* key) const;
    };
    std::unique_ptr<EVP_PKEY, KeyDeleter> m_key;
};

} // namespace Velmora::Signing
