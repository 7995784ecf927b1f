#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <string>

namespace Velmora::UpdateManager
{

// The release description: the JSON object the resources server returns for a product's latest
// release, written by publish and read by the engine. Every key of it is declared here once;
// tools/README.md documents the same list (a test holds the two together).
class ReleaseDescriptionSchema
{
public:
    // How a value is written in the JSON. The reader is more lenient (the property tree it reads
    // holds text only): this is what publish writes and what a server should send.
    enum class Kind
    {
        String,
        Integer,
        Array,
    };

    enum class Presence
    {
        Required,
        Optional,
        // Required unless something else stands in for it, which the reader decides: the
        // product's own name, or a product page link.
        RequiredUnless,
    };

    // Nested objects are joined by '.' as in a property-tree path ("links.product_page.href"); a
    // component's keys are relative to its entry in "components".
    struct Field
    {
        const char* key;
        Kind kind;
        Presence presence;
    };

    static constexpr Field ProductSku{"product_sku", Kind::String, Presence::Required};
    // The product may be known to the server by this instead; a JSON number reads as its digits.
    static constexpr Field ProductId{"product_id", Kind::String, Presence::Optional};
    static constexpr Field Name{"name", Kind::String, Presence::RequiredUnless};
    static constexpr Field Version{"version", Kind::String, Presence::Required};
    static constexpr Field Permalink{"permalink", Kind::String, Presence::Required};
    static constexpr Field Size{"size", Kind::Integer, Presence::Optional};
    static constexpr Field Checksum{"checksum", Kind::String, Presence::Optional};
    static constexpr Field Signature{"signature", Kind::String, Presence::Optional};
    static constexpr Field ProductPage{"links.product_page.href", Kind::String, Presence::Optional};
    static constexpr Field FaqPage{"links.faq_page.href", Kind::String, Presence::Optional};
    static constexpr Field BuyPage{"links.buy.href", Kind::String, Presence::Optional};
    static constexpr Field ProductResources{"links.product_resources.href", Kind::String, Presence::Optional};
    // The older place of the product page link, needed only when links.product_page.href is empty.
    static constexpr Field ResourcesSiteLink{"resources_site_link", Kind::String, Presence::RequiredUnless};
    static constexpr Field ReleaseNotesHtml{"release_notes_html", Kind::String, Presence::Optional};
    static constexpr Field PlatformMinVersion{"platform_min_version", Kind::String, Presence::Optional};
    static constexpr Field PlatformMaxVersion{"platform_max_version", Kind::String, Presence::Optional};
    static constexpr Field PlatformDisplayVersion{"platform_display_version", Kind::String, Presence::Optional};
    static constexpr Field Components{"components", Kind::Array, Presence::Optional};
    // The installer's chunk index (tools/README.md): used only when all three are given.
    static constexpr Field ChunksHref{"chunks.href", Kind::String, Presence::Optional};
    static constexpr Field ChunksSize{"chunks.size", Kind::Integer, Presence::Optional};
    static constexpr Field ChunksSha256{"chunks.sha256", Kind::String, Presence::Optional};

    static constexpr Field Fields[] = {
        ProductSku,
        ProductId,
        Name,
        Version,
        Permalink,
        Size,
        Checksum,
        Signature,
        ProductPage,
        FaqPage,
        BuyPage,
        ProductResources,
        ResourcesSiteLink,
        ReleaseNotesHtml,
        PlatformMinVersion,
        PlatformMaxVersion,
        PlatformDisplayVersion,
        Components,
        ChunksHref,
        ChunksSize,
        ChunksSha256,
    };

    // The keys of each entry of "components".
    static constexpr Field ComponentChecksum{"checksum", Kind::String, Presence::Required};
    static constexpr Field ComponentKind{"kind", Kind::String, Presence::Required};
    static constexpr Field ComponentHash{"hash", Kind::String, Presence::Required};
    static constexpr Field ComponentSize{"size", Kind::Integer, Presence::Required};
    static constexpr Field ComponentPermalink{"permalink", Kind::String, Presence::Required};
    static constexpr Field ComponentSignature{"signature", Kind::String, Presence::Optional};

    static constexpr Field ComponentFields[] = {
        ComponentChecksum, ComponentKind, ComponentHash, ComponentSize, ComponentPermalink, ComponentSignature,
    };

    // Sets the field's value in a JSON object, making the objects on its path that are missing.
    static void Put(Poco::JSON::Object& object, const Field& field, const Poco::Dynamic::Var& value);

    // "string", "integer", "array": the words tools/README.md uses.
    static std::string KindName(Kind kind);
};

} // namespace Velmora::UpdateManager
