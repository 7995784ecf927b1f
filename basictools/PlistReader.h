#pragma once

#include <rapidxml/rapidxml.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Velmora
{

// Reads string values from the top-level dictionary of an XML property list.
class PlistReader
{
public:
    PlistReader();

    void Load(const std::string& path);
    rapidxml::xml_node<char>* FindValueNode(const std::string& key) const;
    std::string GetString(const std::string& key, const std::string& defaultValue) const;

private:
    std::vector<char> m_text; // the document points into it
    std::unique_ptr<rapidxml::xml_document<char>> m_document;
    rapidxml::xml_node<char>* m_dictionary = nullptr;
};

} // namespace Velmora
