#pragma once

// Release keys for the engine's tests: fresh Ed25519 pairs made in a temporary directory, so no
// test depends on a key that ships with the build.

#include "ReleaseStatement.h"
#include "SigningKey.h"
#include "TemporaryDirectory.h"
#include "TrustedKeys.h"
#include "KeepReason.h"

#include <Poco/Crypto/DigestEngine.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace SigningTest
{

using Velmora::Signing::ReleaseStatement;

inline std::string Sha256Hex(const std::string& bytes)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(bytes.data(), bytes.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// What the maker states of bytes published as file: release version of product sku, or with
// a component kind, that component of it at hash version.
inline ReleaseStatement StatementOf(const std::string& sku, const std::string& version, const std::string& file,
                                    const std::string& bytes, const std::string& component = std::string())
{
    ReleaseStatement statement;
    statement.sku = sku;
    statement.component = component;
    statement.version = version;
    statement.file = file;
    statement.size = bytes.size();
    statement.sha256 = Sha256Hex(bytes);
    return statement;
}

class ReleaseKeyPair
{
public:
    ReleaseKeyPair()
    {
        std::string error;
        if (!Velmora::Test::KeepReason(Velmora::Signing::SigningKey::Generate(PrivatePath(), PublicPath()), error) ||
            !Velmora::Test::KeepReason(m_key.Load(PrivatePath()), error))
            throw std::runtime_error("cannot make a test key pair: " + error);
    }

    // A description's "signature": the statement, signed as publish signs it.
    std::string Sign(const ReleaseStatement& statement) const
    {
        std::string value;
        std::string error;
        if (!Velmora::Test::KeepReason(statement.Sign(m_key, value), error))
            throw std::runtime_error("cannot sign with the test key: " + error);
        return value;
    }

    std::string SignRelease(const std::string& sku, const std::string& version, const std::string& file,
                            const std::string& bytes) const
    {
        return Sign(StatementOf(sku, version, file, bytes));
    }

    // The earlier form: base64 of the signature over the bytes alone.
    std::string SignBytesOnly(const std::string& bytes) const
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
