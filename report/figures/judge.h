// The station's verdict on one value, recomputed from a data file: the value and
// the limits in single precision, both bounds inclusive, a value above the high
// limit failing before the low limit is looked at (so NaN fails too). Also
// whether the three decimals of the file leave that verdict open.
#pragma once

#include "report/read/datafile_read.h"

#include <cmath>
#include <cstdint>
#include <string_view>

inline bool judge_pass(float value, float his, float los)
{
    if (value > his)
        return false;
    return value >= los;
}

enum class at_limit { none, high, low };

// The limit the value's text prints equal to, at the text's own decimals.
// Rounding is monotonic, so only such a value can have been judged either way
// by the station, which saw it unrounded; a value one digit off is clear.
inline at_limit printed_at_limit(std::string_view text, const item_limit& lim)
{
    std::size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        neg = text[i++] == '-';
    std::int64_t n = 0;
    int digits = 0, decimals = -1;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (c < '0' || c > '9' || ++digits > 17)
            return at_limit::none; // nan, inf, an exponent: no printed digits to compare
        n = n * 10 + (c - '0');
        if (decimals >= 0)
            ++decimals;
    }
    if (digits == 0)
        return at_limit::none;
    double scale = std::pow(10.0, decimals < 0 ? 0 : decimals);
    if (neg)
        n = -n;
    auto printed = [&](float limit) {
        double s = static_cast<double>(limit) * scale;
        return std::isfinite(s) && std::fabs(s) < 9e17 && std::llround(s) == n;
    };
    if (printed(lim.his))
        return at_limit::high;
    if (printed(lim.los))
        return at_limit::low;
    return at_limit::none;
}
