#pragma once

#include <string>

namespace Velmora
{

// The text with the user information of every URL in it ("scheme://user:password@host",
// "scheme://user@host") replaced by "***", for anything the program writes or shows. The
// authority ends at "/", "?", "#", a blank or a character no URL holds, so an '@' in a path,
// a query or the words after a URL stays, and text without "://" is returned as it came.
std::string HideUrlCredentials(std::string text);

} // namespace Velmora
