#include "PlistReader.h"

#include "xml_tools.h"

#include <cstring>
#include <exception>

namespace Velmora
{

namespace
{

bool NameIs(const rapidxml::xml_node<char>* node, const char* name)
{
    const std::size_t length = std::strlen(name);
    return node->name_size() == length && std::memcmp(node->name(), name, length) == 0;
}

} // namespace

PlistReader::PlistReader() : m_document(std::make_unique<rapidxml::xml_document<char>>())
{
}

void PlistReader::Load(const std::string& path)
{
    m_dictionary = nullptr;
    m_document = std::make_unique<rapidxml::xml_document<char>>();
    m_text.clear();
    try
    {
        if (!ParseXmlFile(path, *m_document, m_text))
            return;
    }
    catch (const std::exception&)
    {
        return;
    }
    rapidxml::xml_node<char>* plist = m_document->first_node("plist", 5);
    if (plist)
        m_dictionary = plist->first_node("dict", 4);
}

rapidxml::xml_node<char>* PlistReader::FindValueNode(const std::string& key) const
{
    if (!m_dictionary)
        return nullptr;
    for (rapidxml::xml_node<char>* child = m_dictionary->first_node(); child; child = child->next_sibling())
    {
        if (child->type() != rapidxml::node_element || !NameIs(child, "key"))
            continue;
        if (child->value_size() == key.size() && std::memcmp(child->value(), key.data(), key.size()) == 0)
        {
            rapidxml::xml_node<char>* value = child->next_sibling();
            while (value && value->type() != rapidxml::node_element)
                value = value->next_sibling();
            return value;
        }
    }
    return nullptr;
}

std::string PlistReader::GetString(const std::string& key, const std::string& defaultValue) const
{
    const rapidxml::xml_node<char>* value = FindValueNode(key);
    if (value && NameIs(value, "string"))
        return std::string(value->value(), value->value_size());
    return defaultValue;
}

} // namespace Velmora
