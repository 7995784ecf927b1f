#pragma once

#include <cstddef>
#include <string>

namespace Velmora
{

// Deepest nesting of arrays and objects any JSON this program reads may have. The JSON readers
// in use recurse once per level, so a small answer of nested brackets would otherwise
// overflow the stack.
constexpr std::size_t MaxJsonNesting = 64;

// True when no array or object in text is nested deeper than limit (brackets inside strings
// do not count). Says nothing else about whether text is valid JSON; the reader decides that.
bool IsJsonNestingWithin(const std::string& text, std::size_t limit = MaxJsonNesting);

} // namespace Velmora
