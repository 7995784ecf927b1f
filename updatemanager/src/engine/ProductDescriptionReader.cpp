#include "engine/ProductDescriptionReader.h"

#include "records/ReleaseDescriptionSchema.h"

#include "CLog.h"
#include "Resources.h"
#include "VersionNumber.h"

#include <Poco/TextConverter.h>
#include <Poco/UTF8Encoding.h>

#include <boost/property_tree/exceptions.hpp>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::UpdateManager
{
namespace
{

using boost::property_tree::ptree;
using Schema = ReleaseDescriptionSchema;

// A required key that is missing throws the property tree's error, which names it; an optional
// one reads as empty. The caller reads a "required unless" key only when nothing stands in for it.
std::string ReadText(const ptree& node, const Schema::Field& field)
{
    if (field.presence == Schema::Presence::Optional)
        return node.get<std::string>(field.key, "");
    return node.get<std::string>(field.key);
}

// Sizes are plain unsigned decimals. The property tree's stream translator would take "-5" as
// a huge number, so only digits are accepted, and the value must fit.
bool ParseSize(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// An optional size missing or malformed is 0, never an error; a required one is a property-tree
// error, as for any other required key.
std::uint64_t ReadSize(const ptree& node, const Schema::Field& field)
{
    const std::string text = ReadText(node, field);
    std::uint64_t size = 0;
    if (ParseSize(text, size))
        return size;
    if (field.presence == Schema::Presence::Optional)
        return 0;
    throw boost::property_tree::ptree_bad_data(
        std::string("conversion of ") + field.key + " \"" + text + "\" to an unsigned 64-bit number failed", text);
}

// The chunk index is only an offer: anything incomplete or malformed about it means a whole
// download, never a refused release.
void ReadChunkIndexLink(ProductDescription& description, const ptree& element)
{
    description.chunksUrl.clear();
    description.chunksSize = 0;
    description.chunksSha256.clear();
    const std::string url = ReadText(element, Schema::ChunksHref);
    const std::uint64_t size = ReadSize(element, Schema::ChunksSize);
    std::string sha256 = ReadText(element, Schema::ChunksSha256);
    const bool hex = sha256.size() == 64 && sha256.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (url.empty() || size == 0 || !hex)
        return;
    for (char& c : sha256)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    description.chunksUrl = url;
    description.chunksSize = size;
    description.chunksSha256 = sha256;
}

bool IsValidUtf8(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    Poco::TextConverter converter(utf8, utf8);
    std::string unused;
    return converter.convert(text, unused) == 0;
}

// The number that starts the version, up to its first dot; white space and a sign may lead,
// anything after the digits is ignored. No number (or one out of range) gives 0.
int MajorVersionOf(const std::string& version)
{
    const std::string head = version.substr(0, version.find('.'));
    std::size_t pos = 0;
    while (pos < head.size() && std::isspace(static_cast<unsigned char>(head[pos])))
        ++pos;
    bool negative = false;
    if (pos < head.size() && (head[pos] == '+' || head[pos] == '-'))
    {
        negative = head[pos] == '-';
        ++pos;
    }
    if (pos >= head.size() || !std::isdigit(static_cast<unsigned char>(head[pos])))
        return 0;
    int value = 0;
    const auto [end, error] = std::from_chars(head.data() + pos, head.data() + head.size(), value);
    (void)end;
    if (error != std::errc())
        return 0;
    return negative ? -value : value;
}

bool IsOnly64Bit(const ptree& properties, const std::string& version)
{
    if (properties.get<bool>("64bit_only", false))
        return true;
    const std::string first64 = properties.get<std::string>("first_64bit_only", "");
    if (first64.empty())
        return false;
    return ToVersionNumber(first64) <= ToVersionNumber(version);
}

// Release notes are only checked: they would be written under the resources folder, which this
// program never defines, so no file is made and the release-notes URL stays empty.
void ReadReleaseNotes(const ProductDescription& description, const ptree& element)
{
    const std::string notes = ReadText(element, Schema::ReleaseNotesHtml);
    if (notes.empty())
        return;
    if (!IsValidUtf8(notes))
    {
        VELMORA_LOG("description", LogLevel::Warning,
                    "Release notes for " << description.sku << " are not valid UTF-8; ignored");
        return;
    }
    // Notes would go below the resources folder; asking for it logs that it is undefined.
    Resources::Instance().GetResourcesFolder();
}

} // namespace

bool ReadProductDescription(ProductDescription& description, const ptree& element)
{
    try
    {
        const std::string productSku = ReadText(element, Schema::ProductSku);
        const std::string productId = ReadText(element, Schema::ProductId);
        if (productSku != description.sku && productId != description.sku)
            return false;

        std::string name = description.name;
        if (name.empty())
            name = ReadText(element, Schema::Name);

        const std::string permalink = ReadText(element, Schema::Permalink);
        const std::string version = ReadText(element, Schema::Version);
        std::string productPageLink = ReadText(element, Schema::ProductPage);
        const std::string faqLink = ReadText(element, Schema::FaqPage);
        const std::string buyLink = ReadText(element, Schema::BuyPage);
        const std::string resourcesLink = ReadText(element, Schema::ProductResources);
        if (productPageLink.empty())
            productPageLink = ReadText(element, Schema::ResourcesSiteLink);

        ReadReleaseNotes(description, element);

        description.platformMinVersion = ReadText(element, Schema::PlatformMinVersion);
        description.platformMaxVersion = ReadText(element, Schema::PlatformMaxVersion);
        description.platformDisplayVersion = ReadText(element, Schema::PlatformDisplayVersion);

        description.only64Bit = IsOnly64Bit(description.properties, version);
        if (description.only64Bit && description.platformDisplayVersion.find("64") == std::string::npos)
            description.platformDisplayVersion += " 64 bit";

        description.size = ReadSize(element, Schema::Size);
        description.checksum = ReadText(element, Schema::Checksum);
        description.signature = ReadText(element, Schema::Signature);
        ReadChunkIndexLink(description, element);

        description.name = name;
        description.latestVersion = version;
        description.permalink = permalink;
        description.productPageLink = productPageLink;
        description.faqLink = faqLink;
        description.buyLink = buyLink;
        description.productResourcesLink = resourcesLink;
        description.releaseNotesUrl.clear();

        description.serverSku = productSku;
        description.serverName = element.get<std::string>(Schema::Name.key, "");
        description.majorVersion = MajorVersionOf(version);

        description.components.clear();
        if (const auto components = element.get_child_optional(Schema::Components.key))
        {
            for (const auto& entry : *components)
            {
                const ptree& node = entry.second;
                ComponentDescription component;
                component.checksum = ReadText(node, Schema::ComponentChecksum);
                component.kind = ReadText(node, Schema::ComponentKind);
                component.hash = ReadText(node, Schema::ComponentHash);
                component.size = ReadSize(node, Schema::ComponentSize);
                component.permalink = ReadText(node, Schema::ComponentPermalink);
                component.signature = ReadText(node, Schema::ComponentSignature);
                // "omx" is the updater's own software, never installed through a product.
                const bool complete = !component.permalink.empty() && !component.checksum.empty() &&
                                      !component.hash.empty() && !component.kind.empty();
                if (complete && component.kind != "omx")
                    description.components.push_back(std::move(component));
            }
        }
        return true;
    }
    catch (const boost::property_tree::ptree_error& error)
    {
        VELMORA_LOG("description", LogLevel::Error,
                    "AddResourceServerInfo"
                        << "Parse error: " << error.what());
        return false;
    }
    catch (const std::exception& error)
    {
        // Nothing else is expected here, but a server's answer must never end the program.
        VELMORA_LOG("description", LogLevel::Error, "AddResourceServerInfo" << error.what());
        return false;
    }
}

} // namespace Velmora::UpdateManager
