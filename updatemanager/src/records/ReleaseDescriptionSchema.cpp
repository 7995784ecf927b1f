/*
 * Stores a value in nested JSON objects by following a field's dotted key, and gives the words for
 * the value kinds.
 */
#include "records/ReleaseDescriptionSchema.h"

#include <Poco/StringTokenizer.h>

namespace Velmora::UpdateManager
{

void ReleaseDescriptionSchema::Put(Poco::JSON::Object& object, const Field& field, const Poco::Dynamic::Var& value)
{
    const Poco::StringTokenizer segments(field.key, ".");
    Poco::JSON::Object* parent = &object;
    // Stops before the last segment, which names the value itself: "links.product_page.href" walks
    // through "links" and "product_page", then sets "href".
    for (std::size_t i = 0; i + 1 < segments.count(); ++i)
    {
        Poco::JSON::Object::Ptr child = parent->getObject(segments[i]);
        if (child.isNull())
        {
            child = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
            parent->set(segments[i], child);
        }
        // The parent object shares ownership of the child, so this raw pointer outlives the local
        // Ptr.
        parent = child.get();
    }
    parent->set(segments[segments.count() - 1], value);
}

std::string ReleaseDescriptionSchema::KindName(Kind kind)
{
    switch (kind)
    {
    case Kind::String:
        return "string";
    case Kind::Integer:
        return "integer";
    case Kind::Array:
        return "array";
    }
    return "unknown";
}

} // namespace Velmora::UpdateManager
