// Running statistics of one item's values: count, mean, standard deviation,
// min and max, mergeable across files, and the process capability against a
// pair of limits. The sums are taken about the first value seen, which keeps
// them accurate for values far from zero (a 440 MHz item varying in the third
// decimal) without a division per value.
#pragma once

#include <cstdint>
#include <optional>

struct item_stats {
    std::uint64_t n = 0;
    double shift = 0, s1 = 0, s2 = 0; // sums of (x - shift) and (x - shift)^2
    double min = 0, max = 0;

    void add(double x)
    {
        if (n == 0) {
            shift = min = max = x;
        } else {
            if (x < min)
                min = x;
            if (x > max)
                max = x;
        }
        double d = x - shift;
        s1 += d;
        s2 += d * d;
        ++n;
    }

    void merge(const item_stats& o);
    double mean() const { return n ? shift + s1 / static_cast<double>(n) : 0; }
    // Sample standard deviation (n - 1); none below two values.
    std::optional<double> stdev() const;
};

struct capability {
    std::optional<double> cp, cpk;
};

// Cp = (high - low) / 6 sigma and Cpk = min(high - mean, mean - low) / 3 sigma;
// none without a spread, or when the limits are crossed or not finite.
capability capability_of(const item_stats& s, double his, double los);
