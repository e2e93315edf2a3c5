// std::to_chars rounds as printf does (the exact binary value, ties to even)
// and spells NaN and the infinities in printf's lower case, so what is left
// here is the padding, the sign and the case.
#include "platform/number_text.h"

#include <charconv>

namespace {

// Room for any double in fixed notation: a sign, 309 integer digits, the
// point and NUMBER_TEXT_MAX_PRECISION decimals.
constexpr int ROOM = 320 + NUMBER_TEXT_MAX_PRECISION;

void pad_left(std::string& out, std::size_t length, int width)
{
    if (width > 0 && static_cast<std::size_t>(width) > length)
        out.append(static_cast<std::size_t>(width) - length, ' ');
}

} // namespace

void append_fixed(std::string& out, double value, int width, int precision)
{
    char text[ROOM];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision);
    const auto length = static_cast<std::size_t>(result.ptr - text);
    pad_left(out, length, width);
    out.append(text, length);
}

void append_signed_exponent(std::string& out, double value, int precision)
{
    char text[ROOM];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, precision);
    if (text[0] != '-')
        out += '+';
    for (const char* c = text; c != result.ptr; ++c)
        out += *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 'a' + 'A') : *c;
}

void append_int(std::string& out, long value, int width)
{
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    const auto length = static_cast<std::size_t>(result.ptr - text);
    pad_left(out, length, width);
    out.append(text, length);
}
