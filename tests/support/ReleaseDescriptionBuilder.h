#pragma once

#include "records/ReleaseDescriptionSchema.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Test
{

// Release descriptions for tests, keyed by the schema's fields so that no test spells a key.
// ReleaseDescriptionBuilder("A") is one the engine accepts for product A; Set, Without and
// AddComponent change it. Values keep their JSON kind: Set(Size, 10) writes 10, Set(Size, "10")
// writes "10".
class ReleaseDescriptionBuilder
{
public:
    using Field = UpdateManager::ReleaseDescriptionSchema::Field;

    // product_sku, name (the SKU), version 1.0, a permalink and a product page link.
    explicit ReleaseDescriptionBuilder(const std::string& sku);

    // No key at all: a component entry, or a description made key by key.
    static ReleaseDescriptionBuilder Empty();

    ReleaseDescriptionBuilder& Set(const Field& field, const std::string& value);
    ReleaseDescriptionBuilder& Set(const Field& field, const char* value);
    ReleaseDescriptionBuilder& Set(const Field& field, std::uint64_t value);
    ReleaseDescriptionBuilder& Without(const Field& field);
    ReleaseDescriptionBuilder& AddComponent(const ReleaseDescriptionBuilder& component);

    // Signs the description as a maker does, with the build's development key: a statement of
    // its SKU, version, the permalink's file name and installer (bytes), expiring at expires
    // ("YYYY-MM-DDTHH:MM:SSZ") when given. Signed when written, so the fields set later count;
    // Set or Without of the signature undoes it. Nothing in a build without a development key.
    ReleaseDescriptionBuilder& SignFor(const std::string& installer, const std::string& expires = std::string());
    // The "signature" value SignFor sets; empty when the build has no development key.
    std::string SignatureFor(const std::string& installer, const std::string& expires = std::string()) const;

    // The JSON object, keys in the order they were first set, "components" last.
    std::string Json() const;
    // As the engine reads it out of an answer.
    boost::property_tree::ptree Tree() const;

    // The resources server's answer holding these descriptions: {"resources": [...]}.
    static std::string Answer(const std::vector<ReleaseDescriptionBuilder>& descriptions);

private:
    ReleaseDescriptionBuilder() = default;
    ReleaseDescriptionBuilder& Put(const Field& field, Poco::Dynamic::Var value);
    Poco::JSON::Object::Ptr Object() const;

    std::vector<std::pair<Field, Poco::Dynamic::Var>> m_values;
    std::vector<ReleaseDescriptionBuilder> m_components;
    // What SignFor signs when the description is written.
    bool m_signed = false;
    std::string m_signedInstaller;
    std::string m_expires;
};

} // namespace Velmora::Test
