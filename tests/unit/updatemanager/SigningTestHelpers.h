#pragma once

// Release keys for the engine's tests: fresh Ed25519 pairs made in a temporary directory, so no
// test depends on a key that ships with the build.

#include "SigningKey.h"
#include "TemporaryDirectory.h"
#include "TrustedKeys.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace SigningTest
{

class ReleaseKeyPair
{
public:
    ReleaseKeyPair()
    {
        std::string error;
        if (!Velmora::Signing::SigningKey::Generate(PrivatePath(), PublicPath(), error) ||
            !m_key.Load(PrivatePath(), error))
            throw std::runtime_error("cannot make a test key pair: " + error);
    }

    // Base64 signature over the bytes, as a resources server publishes it.
    std::string Sign(const std::string& bytes) const
    {
        std::string raw;
        if (!m_key.Sign(bytes.data(), bytes.size(), raw))
            throw std::runtime_error("cannot sign with the test key");
        return Velmora::Signing::EncodeSignature(raw);
    }

    std::string PublicPem() const { return Velmora::Test::ReadFile(PublicPath()); }

    // Trusts this pair's key only.
    std::shared_ptr<const Velmora::Signing::TrustedKeys> Trusted() const { return TrustedFromPem(PublicPem()); }

    static std::shared_ptr<const Velmora::Signing::TrustedKeys> TrustedFromPem(const std::string& pem)
    {
        auto keys = std::make_shared<Velmora::Signing::TrustedKeys>();
        if (!keys->LoadText(pem))
            throw std::runtime_error("cannot load the test public keys");
        return keys;
    }

private:
    std::string PrivatePath() const { return m_directory / "release.key"; }
    std::string PublicPath() const { return m_directory / "release.pub"; }

    Velmora::Test::TemporaryDirectory m_directory;
    Velmora::Signing::SigningKey m_key;
};

} // namespace SigningTest
