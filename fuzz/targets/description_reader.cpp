// The resources server's answer: parsed as GetResources parses it (nesting bound, then the
// property tree's JSON reader), each element of "resources" goes through ReadProductDescription
// for a product it may or may not name. An element for another product leaves the record
// untouched; kept components are complete and never the updater's own.
#include "FuzzSupport.h"

#include "engine/ProductDescriptionReader.h"
#include "json_limits.h"
#include "records/ReleaseDescriptionSchema.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>
#include <string>

using namespace Velmora::UpdateManager;
using boost::property_tree::ptree;
using Schema = ReleaseDescriptionSchema;

namespace
{

// Compares components by position, so the same components in another order count as a difference.
bool SameComponents(const ProductDescription& a, const ProductDescription& b)
{
    // Equal lengths must be settled first, because the loop below indexes b by a's size.
    if (a.components.size() != b.components.size())
        return false;
    for (std::size_t i = 0; i < a.components.size(); ++i)
    {
        const ComponentDescription& x = a.components[i];
        const ComponentDescription& y = b.components[i];
        if (x.permalink != y.permalink || x.checksum != y.checksum || x.hash != y.hash || x.kind != y.kind ||
            x.size != y.size || x.signature != y.signature)
            return false;
    }
    return true;
}

// Compares a record with the copy Check took before the read. A field added to ProductDescription
// has to be added here or in SameComponents too, or a change to it goes unnoticed.
bool Same(const ProductDescription& a, const ProductDescription& b)
{
    return a.sku == b.sku && a.type == b.type && a.name == b.name && a.localVersion == b.localVersion &&
           a.installDirectory == b.installDirectory && a.getResources == b.getResources &&
           a.properties == b.properties && a.prefsPath == b.prefsPath && a.latestVersion == b.latestVersion &&
           a.permalink == b.permalink && a.productPageLink == b.productPageLink &&
           a.releaseNotesUrl == b.releaseNotesUrl && a.platformMinVersion == b.platformMinVersion &&
           a.platformMaxVersion == b.platformMaxVersion && a.platformDisplayVersion == b.platformDisplayVersion &&
           a.only64Bit == b.only64Bit && a.productResourcesLink == b.productResourcesLink && a.faqLink == b.faqLink &&
           a.size == b.size && a.checksum == b.checksum && a.signature == b.signature && a.buyLink == b.buyLink &&
           a.serverSku == b.serverSku && a.majorVersion == b.majorVersion && SameComponents(a, b);
}

// A record as the engine holds it before the answer: local facts and an earlier description.
ProductDescription Record(const std::string& sku)
{
    ProductDescription record;
    record.sku = sku;
    record.type = "products";
    record.localVersion = "1.0.0";
    record.properties.put("first_64bit_only", "2.0");
    // Filled in rather than left empty, so that a reader which clears fields before it refuses an
    // element is caught by Same.
    record.latestVersion = "1.0.0";
    record.checksum = "0123456789abcdef0123456789abcdef";
    record.size = 42;
    // The four fields Check wants non-empty are set and the kind is not "omx", so this component
    // cannot by itself fail the checks on kept components.
    ComponentDescription earlier;
    earlier.permalink = "http://127.0.0.1/files/earlier.zip";
    earlier.checksum = "00";
    earlier.hash = "earlier";
    earlier.kind = "plugin";
    record.components.push_back(earlier);
    return record;
}

// Reads one element into record and checks the result against the state just before. The record
// carries over between calls, so a later element meets whatever an earlier one left there.
void Check(ProductDescription& record, const ptree& element)
{
    const ProductDescription before = record;
    const bool read = ReadProductDescription(record, element);

    const auto sku = element.get_optional<std::string>(Schema::ProductSku.key);
    const std::string id = element.get<std::string>(Schema::ProductId.key, "");
    // Either key is enough: for "velmora-demo", an element with that product id and a different
    // SKU still names the record. Naming it does not oblige the reader to accept the element, so
    // no check demands that read be true.
    const bool names = (sku && *sku == before.sku) || id == before.sku;
    if (!names)
    {
        FUZZ_CHECK(!read, "an element for another product is not read");
        FUZZ_CHECK(Same(record, before), "an element for another product leaves the record untouched");
    }
    // Holds whether the element was read, refused or meant for another product.
    FUZZ_CHECK(record.sku == before.sku && record.type == before.type && record.properties == before.properties,
               "the local facts stay");
    if (read)
    {
        // This get has no default and throws when the version is absent. Nothing here catches
        // that, so accepting an element without a version ends the run as well.
        FUZZ_CHECK(record.latestVersion == element.get<std::string>(Schema::Version.key),
                   "the version is the server's");
        FUZZ_CHECK(record.serverSku == *sku, "the server's SKU is kept as sent");
    }
    for (const ComponentDescription& component : record.components)
    {
        // After a refusal the list may still hold earlier components, so only a successful read is
        // held to these rules.
        if (read)
        {
            FUZZ_CHECK(!component.permalink.empty() && !component.checksum.empty() && !component.hash.empty() &&
                           !component.kind.empty(),
                       "a kept component is complete");
            FUZZ_CHECK(component.kind != "omx", "the updater's own software is never a component");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Has to come before read_json, which recurses for each nested level and could exhaust the
    // stack on deeply nested text.
    if (!Velmora::IsJsonNestingWithin(text))
        return 0;
    ptree answer;
    try
    {
        std::istringstream in(text);
        boost::property_tree::read_json(in, answer);
    }
    catch (const boost::property_tree::ptree_error&)
    {
        // Text that is not valid JSON, empty input included, ends here without a finding.
        return 0;
    }
    // Two records with different SKUs let one element be tried both ways: a SKU of "velmora-demo"
    // names the first, and leaves the second untouched unless the product id is "velmora-other".
    ProductDescription ours = Record("velmora-demo");
    ProductDescription other = Record("velmora-other");
    // get_child returns a reference to this default when "resources" is missing, so it must be a
    // named object that outlives the loop.
    const ptree none;
    // Only the values are used, so an array and an object both work; a plain value has no children
    // and gives no iterations.
    for (const auto& entry : answer.get_child("resources", none))
    {
        Check(ours, entry.second);
        Check(other, entry.second);
    }
    return 0;
}
