#pragma once
// One UTF-8 character at a time, for code that works on raw OSC bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarune::osc {

struct CodePoint
{
    uint32_t value;
    std::size_t length; // bytes it occupies
};

// The well-formed UTF-8 sequence at s[i] (shortest form, no surrogates, at
// most U+10FFFF), or nullopt when the bytes there are not one.
inline std::optional<CodePoint> decode_utf8(std::string_view s, std::size_t i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (b0 < 0x80)
        return CodePoint{b0, 1};
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = b0 & 0x07u;
    } else {
        return std::nullopt;
    }
    if (i + len > s.size())
        return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return CodePoint{cp, len};
}

} // namespace tessarune::osc
