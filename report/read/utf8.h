// UTF-8 as the report's outputs check it: the length of the well-formed
// sequence at a position of a text from a data file, so that valid text
// passes and each other byte can be replaced or counted on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// U+FFFD, written in place of a byte that starts no well-formed sequence.
inline constexpr std::string_view utf8_replacement = "\xEF\xBF\xBD";

// 1 to 4, or 0 where no well-formed sequence starts at s[i]: a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate, or
// a code point above U+10FFFF.
inline std::size_t utf8_length(std::string_view s, std::size_t i)
{
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    if (c < 0x80)
        return 1;
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    // The second byte's range is narrower after E0 and F0 (no overlong form),
    // ED (no surrogate) and F4 (nothing above U+10FFFF).
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (at(i + 1) < lo || at(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
    return n;
}

// The text with each byte that starts no well-formed sequence replaced.
inline std::string utf8_clean(std::string_view s)
{
    std::string o;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_length(s, i);
        if (n)
            o.append(s.substr(i, n));
        else
            o.append(utf8_replacement);
        i += n ? n : 1;
    }
    return o;
}
