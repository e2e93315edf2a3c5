// The number formats against the printf conversions they stand in for: edge
// cases by name, then millions of values from every part of the double and
// float ranges, and the decimal ties that test the rounding.
#include "platform/number_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

std::string printf_text(const char* format, int width, int precision, double value)
{
    char text[512];
    if (std::strcmp(format, "%*.*f") == 0)
        std::snprintf(text, sizeof text, format, width, precision, value);
    else
        std::snprintf(text, sizeof text, format, precision, value);
    return text;
}

std::string fixed(double value, int width, int precision)
{
    std::string out = "<"; // appends, keeping what was there
    append_fixed(out, value, width, precision);
    return out;
}

std::string exponent(double value, int precision)
{
    std::string out = "<";
    append_signed_exponent(out, value, precision);
    return out;
}

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

const std::vector<double> edge_values = {
    0.0, -0.0, nan_value, -nan_value, inf, -inf,
    0.0005, 0.0015, 0.0025, -0.0005, 0.0625, 0.1875, 2.5, 0.5, 1.5, -2.5, // ties and near-ties
    9.9995, 99.9995, 999.9995, 0.00049999999999999996, 1e-320, -1e-320,
    DBL_MIN, DBL_MAX, -DBL_MAX, DBL_TRUE_MIN, FLT_MAX, -FLT_MAX, FLT_MIN, 1e22, 1e23, 123456789012345678.0,
    24.7, 0.00385, 8.5, 2.73, 440.125e6, 0.027, -999.9996, 9999999.9995, 1e7, 1e-7,
    static_cast<double>(24.7f), static_cast<double>(0.1f), static_cast<double>(3.74f),
};

TEST(NumberText, FixedMatchesPrintfOnTheEdgeCases)
{
    for (double v : edge_values)
        for (int precision : {0, 1, 3, 5, 17, NUMBER_TEXT_MAX_PRECISION})
            for (int width : {0, 1, 7, 12, 400})
                ASSERT_EQ(fixed(v, width, precision), "<" + printf_text("%*.*f", width, precision, v))
                    << v << " width " << width << " precision " << precision;
}

TEST(NumberText, SignedExponentMatchesPrintfOnTheEdgeCases)
{
    for (double v : edge_values)
        for (int precision : {0, 1, 5, 16, NUMBER_TEXT_MAX_PRECISION})
            ASSERT_EQ(exponent(v, precision), "<" + printf_text("%+.*E", 0, precision, v))
                << v << " precision " << precision;
}

TEST(NumberText, IntMatchesPrintf)
{
    for (long v : {0L, 1L, -1L, 7L, -32768L, 32767L, 65535L, 123456789L, std::numeric_limits<long>::min(),
                   std::numeric_limits<long>::max()})
        for (int width : {0, 1, 3, 5, 30}) {
            char text[64];
            std::snprintf(text, sizeof text, "%*ld", width, v);
            std::string out = "<";
            append_int(out, v, width);
            ASSERT_EQ(out, std::string("<") + text) << v << " width " << width;
        }
}

// Every bit pattern is a double somewhere in the range, subnormals and NaNs
// with payloads included; floats are what the result table shows; values
// near the station's readings, and exactly on a decimal tie, test the rounding.
TEST(NumberText, MatchesPrintfOnMillionsOfValues)
{
    std::mt19937_64 rng(15);
    std::uniform_real_distribution<double> reading(-1000, 1000);
    std::uniform_int_distribution<int> tie_digits(0, 9999999);
    for (int n = 0; n < 400000; ++n) {
        const uint64_t bits = rng();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        float f;
        const auto low = static_cast<uint32_t>(bits);
        std::memcpy(&f, &low, sizeof f);
        const double tie = (tie_digits(rng) + 0.5) / 1000 * (n % 2 ? 1 : -1); // x.xxx5: a tie at 3 decimals
        for (double v : {any, static_cast<double>(f), reading(rng), static_cast<double>(static_cast<float>(
                                                                        reading(rng))), tie}) {
            ASSERT_EQ(fixed(v, 7, 3), "<" + printf_text("%*.*f", 7, 3, v)) << v;
            ASSERT_EQ(exponent(v, 5), "<" + printf_text("%+.*E", 0, 5, v)) << v;
        }
    }
}

} // namespace
