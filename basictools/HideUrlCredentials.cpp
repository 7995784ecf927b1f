#include "HideUrlCredentials.h"

#include <cstring>

namespace Velmora
{

namespace
{

constexpr const char* Hidden = "***";

// What ends a URL's authority: its path, query or fragment, or a character that cannot be in a
// URL as written, such as the blank or quote after it in a sentence.
bool EndsAuthority(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || std::strchr("/?#\"<>\\^`{|}", c) != nullptr;
}

} // namespace

std::string HideUrlCredentials(std::string text)
{
    for (std::size_t marker = text.find("://"); marker != std::string::npos; marker = text.find("://", marker + 3))
    {
        const std::size_t start = marker + 3;
        std::size_t end = start;
        // The last '@' decides: a password may hold an unescaped one.
        std::size_t at = std::string::npos;
        for (; end < text.size() && !EndsAuthority(text[end]); ++end)
        {
            if (text[end] == '@')
                at = end;
        }
        if (at == std::string::npos || at == start)
            continue;
        text.replace(start, at - start, Hidden);
    }
    return text;
}

} // namespace Velmora
