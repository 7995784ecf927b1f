/*
 * Reads an XML file into the caller's buffer and has rapidxml parse it there. The nodes point into
 * that buffer instead of owning their text, so text must outlive document and stay unchanged while
 * document is in use.
 */
#include "xml_tools.h"

#include "CException.h"

#include <fstream>

namespace Velmora
{

bool ParseXmlFile(const std::string& path, rapidxml::xml_document<char>& document, std::vector<char>& text)
{
    std::ifstream file(path);
    if (!file.is_open())
        return false;

    std::string line;
    while (std::getline(file, line))
        text.insert(text.end(), line.begin(), line.end());
    file.close();
    // A file of nothing but line feeds ends here too, since getline drops them.
    if (text.empty())
        return false;

    const std::size_t length = text.size();
    // rapidxml finds the end of its input by this zero. length was taken before it, so the excerpt
    // below stops short of it.
    text.push_back('\0');
    try
    {
        document.parse<0>(text.data());
    }
    catch (const rapidxml::parse_error& error)
    {
        // The excerpt runs from the error position to the first ">" (included), stopping at
        // a NUL or line feed and after 100 characters at most.
        std::string excerpt;
        const char* where = error.where<char>();
        const char* end = text.data() + length;
        if (where >= text.data() && where <= end)
        {
            for (const char* p = where; p < end && excerpt.size() < 100 && *p != '\0' && *p != '\n'; ++p)
            {
                excerpt.push_back(*p);
                if (*p == '>')
                    break;
            }
        }
        throw CException("Failed to parse file: " + path + "\nwith message: \"" + error.what() +
                             "\"\nat location: " + excerpt,
                         "basictools/xml_tools", 158);
    }
    return true;
}

} // namespace Velmora
