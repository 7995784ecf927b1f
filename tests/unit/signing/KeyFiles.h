#pragma once

// Key files made at run time for the signing tests.

#include "SigningKey.h"
#include "TemporaryDirectory.h"
#include "KeepReason.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

namespace SigningTest
{

using Velmora::Test::ReadFile;
using Velmora::Test::TemporaryDirectory;
using Velmora::Test::WriteFile;

// A fresh Ed25519 pair in dir: NAME.key (private) and NAME.pub, loaded into key.
inline void MakeKeyPair(const TemporaryDirectory& dir, const std::string& name, Velmora::Signing::SigningKey& key)
{
    std::string error;
    ASSERT_TRUE(Velmora::Test::KeepReason(
        Velmora::Signing::SigningKey::Generate(dir / (name + ".key"), dir / (name + ".pub")), error))
        << error;
    ASSERT_TRUE(Velmora::Test::KeepReason(key.Load(dir / (name + ".key")), error)) << error;
}

enum class KeyHalf
{
    Public,
    Private,
};

// PEM text of a key of another algorithm ("EC" on P-256, or "ED448"), public or private half.
inline std::string OtherAlgorithmPem(const std::string& algorithm, KeyHalf half)
{
    EVP_PKEY* key = algorithm == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm.c_str());
    if (key == nullptr)
        return std::string();
    BIO* bio = BIO_new(BIO_s_mem());
    if (half == KeyHalf::Private)
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio, key);
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(bio, &buffer);
    std::string pem(buffer->data, buffer->length);
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

} // namespace SigningTest
