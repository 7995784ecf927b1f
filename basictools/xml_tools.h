#pragma once

#include <rapidxml/rapidxml.hpp>

#include <string>
#include <vector>

namespace Velmora
{

// Loads the file (its line feeds dropped) into text and parses it in place into document.
// False when the file cannot be opened or is empty; throws CException on malformed XML.
bool ParseXmlFile(const std::string& path, rapidxml::xml_document<char>& document, std::vector<char>& text);

} // namespace Velmora
