// Number formats of the hot paths (the result table, the simulated bench's
// readings) written without printf's general machinery. Each one appends to
// `out` exactly the bytes its printf conversion would give, for every value,
// NaN and the infinities included. Precisions run from 0 to
// NUMBER_TEXT_MAX_PRECISION.
#pragma once

#include <string>

constexpr int NUMBER_TEXT_MAX_PRECISION = 40;

// printf("%*.*f", width, precision, value)
void append_fixed(std::string& out, double value, int width, int precision);

// printf("%+.*E", precision, value)
void append_signed_exponent(std::string& out, double value, int precision);

// printf("%*d", width, value)
void append_int(std::string& out, long value, int width);
