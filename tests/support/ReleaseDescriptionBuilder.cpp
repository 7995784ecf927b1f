/*
 * Builds release descriptions as JSON for tests. Set, Without and AddComponent only collect values
 * and nested builders; Object turns them into a JSON object when the text is asked for, and Json,
 * Tree and Answer all rest on it. Signing is deferred in the same way: SignFor stores the
 * installer bytes and expiry, and Object computes the signature from the values as they are at
 * that moment. Each write therefore signs afresh.
 */
#include "ReleaseDescriptionBuilder.h"

#include "ReleaseStatement.h"
#include "SigningKey.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace Velmora::Test
{

using Schema = UpdateManager::ReleaseDescriptionSchema;

namespace
{

bool SameKey(const Schema::Field& a, const Schema::Field& b)
{
    // Compares the text of the keys, not the pointers, so a copied Field or one from another
    // translation unit still matches.
    return std::strcmp(a.key, b.key) == 0;
}

} // namespace

ReleaseDescriptionBuilder::ReleaseDescriptionBuilder(const std::string& sku)
{
    Set(Schema::ProductSku, sku);
    Set(Schema::Name, sku);
    Set(Schema::Version, "1.0");
    Set(Schema::Permalink, "http://127.0.0.1:9/files/" + sku + ".zip");
    Set(Schema::ProductPage, "http://127.0.0.1:9/products/" + sku);
}

ReleaseDescriptionBuilder ReleaseDescriptionBuilder::Empty()
{
    return ReleaseDescriptionBuilder();
}

ReleaseDescriptionBuilder& ReleaseDescriptionBuilder::Set(const Field& field, const std::string& value)
{
    return Put(field, value);
}

ReleaseDescriptionBuilder& ReleaseDescriptionBuilder::Set(const Field& field, const char* value)
{
    return Put(field, std::string(value));
}

ReleaseDescriptionBuilder& ReleaseDescriptionBuilder::Set(const Field& field, std::uint64_t value)
{
    // Held as a number, so it is written without quotes, unlike the string overloads.
    return Put(field, Poco::UInt64{value});
}

ReleaseDescriptionBuilder& ReleaseDescriptionBuilder::Put(const Field& field, Poco::Dynamic::Var value)
{
    // A signature set by hand replaces the one SignFor would produce; otherwise Object would write
    // its own over it.
    if (SameKey(field, Schema::Signature))
        m_signed = false;
    const auto found =
        std::find_if(m_values.begin(), m_values.end(), [&](const auto& entry) { return SameKey(entry.first, field); });
    // An existing key is replaced where it stands, which keeps each key unique and in the order it
    // was first set.
    if (found != m_values.end())
        found->second = std::move(value);
    else
        m_values.emplace_back(field, std::move(value));
    return *this;
}

ReleaseDescriptionBuilder& ReleaseDescriptionBuilder::Without(const Field& field)
{
    if (SameKey(field, Schema::Signature))
        m_signed = false;
    m_values.erase(std::remove_if(m_values.begin(), m_values.end(),
                                  [&](const auto& entry) { return SameKey(entry.first, field); }),
                   m_values.end());
    return *this;
}

ReleaseDescriptionBuilder& ReleaseDescriptionBuilder::AddComponent(const ReleaseDescriptionBuilder& component)
{
    // Stored as a copy: changes made to the component afterwards do not show up here.
    m_components.push_back(component);
    return *this;
}

Poco::JSON::Object::Ptr ReleaseDescriptionBuilder::Object() const
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
    for (const auto& [field, value] : m_values)
        Schema::Put(*object, field, value);
    if (m_signed)
    {
        // Computed only now, so a version set after SignFor is the one signed. An empty result
        // means there is no development key, and the "signature" key is then left out.
        if (const std::string signature = SignatureFor(m_signedInstaller, m_expires); !signature.empty())
            Schema::Put(*object, Schema::Signature, signature);
    }
    if (!m_components.empty())
    {
        Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
        // Recursive: a component writes its own components and, if SignFor was called on it, its
        // own signature.
        for (const ReleaseDescriptionBuilder& component : m_components)
            list->add(component.Object());
        Schema::Put(*object, Schema::Components, list);
    }
    return object;
}

std::string ReleaseDescriptionBuilder::SignatureFor(const std::string& installer, const std::string& expires) const
{
    const std::string keyPath = VELMORA_DEV_SIGNING_KEY;
    if (keyPath.empty())
        return std::string();
    // Looks a field up among the collected values as text; one that was never set gives an empty
    // string, so the statement is still built and signed.
    const auto text = [this](const Field& field) {
        for (const auto& [key, value] : m_values)
            if (SameKey(key, field))
                return value.convert<std::string>();
        return std::string();
    };
    Signing::ReleaseStatement statement;
    statement.sku = text(Schema::ProductSku);
    statement.version = text(Schema::Version);
    statement.file = Signing::ReleaseStatement::FileNameOf(text(Schema::Permalink));
    // Size and digest both come from the installer bytes passed in, not from a size field of the
    // description. An installer of "abc" gives size 3 and the SHA-256 of those three bytes.
    statement.size = installer.size();
    Poco::Crypto::DigestEngine sha256("SHA256");
    sha256.update(installer.data(), installer.size());
    statement.sha256 = Poco::DigestEngine::digestToHex(sha256.digest());
    statement.expires = expires;
    Signing::SigningKey key;
    std::string value;
    // A test that meant to sign must not go on unsigned.
    if (const Result loaded = key.Load(keyPath); !loaded)
        throw std::runtime_error("cannot load the development signing key: " + loaded.reason);
    if (const Result signedRelease = statement.Sign(key, value); !signedRelease)
        throw std::runtime_error("cannot sign the release: " + signedRelease.reason);
    return value;
}

ReleaseDescriptionBuilder& ReleaseDescriptionBuilder::SignFor(const std::string& installer, const std::string& expires)
{
    // Must come before m_signed is set, because Without of the signature clears that flag. It also
    // drops a signature set by hand earlier.
    Without(Schema::Signature);
    m_signed = true;
    m_signedInstaller = installer;
    m_expires = expires;
    return *this;
}

std::string ReleaseDescriptionBuilder::Json() const
{
    std::ostringstream text;
    Object()->stringify(text);
    return text.str();
}

boost::property_tree::ptree ReleaseDescriptionBuilder::Tree() const
{
    // Goes through the JSON text, so the tree sees what a reader of the answer would. A property
    // tree keeps values as text: 10 and "10" look the same here, though Json tells them apart.
    std::istringstream in(Json());
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

std::string ReleaseDescriptionBuilder::Answer(const std::vector<ReleaseDescriptionBuilder>& descriptions)
{
    std::string list;
    // The comma goes in front of every description but the first: two give [A,B], and an empty
    // vector gives {"resources":[]}.
    for (const ReleaseDescriptionBuilder& description : descriptions)
        list += (list.empty() ? "" : ",") + description.Json();
    return "{\"resources\":[" + list + "]}";
}

} // namespace Velmora::Test
