#pragma once

#include "records/ProductDescription.h"

#include <boost/property_tree/ptree.hpp>

namespace Velmora::UpdateManager
{

// Copies one element of a resources-server answer into the product's description.
// False, with the record untouched and nothing logged, when the element names another product;
// false with a "description" error line when a required key is missing or malformed (fields read
// before the failing one stay updated). Never throws.
bool ReadProductDescription(ProductDescription& description, const boost::property_tree::ptree& element);

} // namespace Velmora::UpdateManager
