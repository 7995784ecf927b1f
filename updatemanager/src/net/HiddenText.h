#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora
{

// A text kept out of the binary's plain strings: the literal is enciphered while compiling and
// only deciphered into a std::string when the program asks for it. This keeps names and
// messages from being found with a simple string search; it is not a secret store.
template <std::size_t N>
class HiddenText
{
public:
    constexpr HiddenText(const char (&text)[N], std::uint32_t seed) : m_seed(seed), m_cipher{}
    {
        for (std::size_t i = 0; i < N - 1; ++i)
            m_cipher[i] = static_cast<char>(text[i] ^ KeyAt(seed, i));
    }

    std::string Reveal() const
    {
        std::string text(N - 1, '\0');
        for (std::size_t i = 0; i < N - 1; ++i)
            text[i] = static_cast<char>(m_cipher[i] ^ KeyAt(m_seed, i));
        return text;
    }

private:
    // A cheap per-position key stream (xorshift), the same at compile and at run time.
    static constexpr char KeyAt(std::uint32_t seed, std::size_t index)
    {
        std::uint32_t x = seed ^ (0x9E3779B9u * static_cast<std::uint32_t>(index + 1));
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<char>(x & 0xFFu);
    }

    std::uint32_t m_seed;
    std::array<char, N> m_cipher;
};

} // namespace Velmora

// Expands to a std::string with the literal's text; the literal itself never reaches the binary.
#define VELMORA_HIDDEN_TEXT(literal)                                                                                   \
    ([]() -> std::string {                                                                                             \
        static constexpr ::Velmora::HiddenText<sizeof(literal)> velmoraHidden_(                                        \
            literal, static_cast<std::uint32_t>(__LINE__) * 2654435761u + __COUNTER__);                                \
        return velmoraHidden_.Reveal();                                                                                \
    }())
