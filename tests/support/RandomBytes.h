#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace Velmora::Test
{

// size pseudo-random bytes (they do not compress), the same for the same seed.
inline std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

} // namespace Velmora::Test
