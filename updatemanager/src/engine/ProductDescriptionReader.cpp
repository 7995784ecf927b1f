#include "engine/ProductDescriptionReader.h"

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

// Sizes are plain unsigned decimals. The property tree's stream translator would take "-5" as
// a huge number, so only digits are accepted, and the value must fit.
bool ParseSize(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Missing or malformed: 0, never an error.
std::uint64_t ReadOptionalSize(const ptree& node)
{
    std::uint64_t size = 0;
    if (!ParseSize(node.get<std::string>("size", ""), size))
        size = 0;
    return size;
}

// Missing or malformed: a property-tree error, as for any other required key.
std::uint64_t ReadRequiredSize(const ptree& node)
{
    const std::string text = node.get<std::string>("size");
    std::uint64_t size = 0;
    if (!ParseSize(text, size))
        throw boost::property_tree::ptree_bad_data(
            "conversion of size \"" + text + "\" to an unsigned 64-bit number failed", text);
    return size;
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
    const std::string notes = element.get<std::string>("release_notes_html", "");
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
        const std::string productSku = element.get<std::string>("product_sku");
        const std::string productId = element.get<std::string>("product_id", "");
        if (productSku != description.sku && productId != description.sku)
            return false;

        std::string name = description.name;
        if (name.empty())
            name = element.get<std::string>("name");

        const std::string permalink = element.get<std::string>("permalink");
        const std::string version = element.get<std::string>("version");
        std::string productPageLink = element.get<std::string>("links.product_page.href", "");
        const std::string faqLink = element.get<std::string>("links.faq_page.href", "");
        const std::string buyLink = element.get<std::string>("links.buy.href", "");
        const std::string resourcesLink = element.get<std::string>("links.product_resources.href", "");
        if (productPageLink.empty())
            productPageLink = element.get<std::string>("resources_site_link");

        ReadReleaseNotes(description, element);

        description.platformMinVersion = element.get<std::string>("platform_min_version", "");
        description.platformMaxVersion = element.get<std::string>("platform_max_version", "");
        description.platformDisplayVersion = element.get<std::string>("platform_display_version", "");

        description.only64Bit = IsOnly64Bit(description.properties, version);
        if (description.only64Bit && description.platformDisplayVersion.find("64") == std::string::npos)
            description.platformDisplayVersion += " 64 bit";

        description.size = ReadOptionalSize(element);
        description.checksum = element.get<std::string>("checksum", "");
        description.signature = element.get<std::string>("signature", "");

        description.name = name;
        description.latestVersion = version;
        description.permalink = permalink;
        description.productPageLink = productPageLink;
        description.faqLink = faqLink;
        description.buyLink = buyLink;
        description.productResourcesLink = resourcesLink;
        description.releaseNotesUrl.clear();

        description.serverSku = productSku;
        description.majorVersion = MajorVersionOf(version);

        description.components.clear();
        if (const auto components = element.get_child_optional("components"))
        {
            for (const auto& entry : *components)
            {
                const ptree& node = entry.second;
                ComponentDescription component;
                component.checksum = node.get<std::string>("checksum");
                component.kind = node.get<std::string>("kind");
                component.hash = node.get<std::string>("hash");
                component.size = ReadRequiredSize(node);
                component.permalink = node.get<std::string>("permalink");
                component.signature = node.get<std::string>("signature", "");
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
