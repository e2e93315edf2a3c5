// Running statistics of one item's values: count, mean, standard deviation,
// min and max, the moving ranges of consecutive values, mergeable across
// files, and the process capability against a pair of limits. The sums are
// taken about the first value seen, which keeps them accurate for values far
// from zero (a 440 MHz item varying in the third decimal) without a division
// per value.
#pragma once

#include <cstdint>
#include <optional>

// d2 for ranges of two consecutive values: sigma within = mean moving range / d2.
constexpr double moving_range_d2 = 1.128;

struct item_stats {
    std::uint64_t n = 0;
    double shift = 0, s1 = 0, s2 = 0; // sums of (x - shift) and (x - shift)^2
    double min = 0, max = 0;
    std::uint64_t ranges = 0;         // moving ranges |x - previous x|
    double range_sum = 0;

    void add(double x, std::uint64_t times = 1)
    {
        if (n == 0) {
            shift = min = max = x;
        } else {
            if (x < min)
                min = x;
            if (x > max)
                max = x;
        }
        double d = x - shift, t = static_cast<double>(times);
        s1 += t * d;
        s2 += t * d * d;
        n += times;
    }
    void add_range(double r)
    {
        range_sum += r;
        ++ranges;
    }

    void merge(const item_stats& o);
    double mean() const { return n ? shift + s1 / static_cast<double>(n) : 0; }
    // Sample standard deviation (n - 1), the overall sigma; none below two values.
    std::optional<double> stdev() const;
    std::optional<double> mean_range() const;
    // Sigma within, from the mean moving range; none without a range.
    std::optional<double> within() const;
};

// Cp and Cpk against sigma within (short-term: what the process can do),
// Pp and Ppk against the overall sigma (what it did):
//   Cp = (high - low) / 6 sigma, Cpk = min(high - mean, mean - low) / 3 sigma.
// With one limit infinite the figures are one-sided: Cpk is Cpu = (high -
// mean) / 3 sigma or Cpl = (mean - low) / 3 sigma, Ppk the same, and Cp and
// Pp are undefined. None without a spread, with both limits infinite, a limit
// that is no number, or limits crossed.
// Beside Cpk its 95 % confidence interval by Bissell's approximation,
// Cpk -/+ 1.96 sqrt(1 / 9n + Cpk^2 / 2(n - 1)), which says how far so many
// values may leave it from the process's own.
struct capability {
    std::optional<double> cp, cpk, pp, ppk;
    std::optional<double> cpk_low, cpk_high; // the 95 % interval of Cpk
    bool one_sided = false;
    bool few = false; // from fewer than capability_min_values values: they say little
};
constexpr std::uint64_t capability_min_values = 30;

// Against the given sigma within, the mean and overall sigma from s.
capability capability_of(const item_stats& s, std::optional<double> within, double his, double los);
// Against s's own sigma within (mean moving range / 1.128).
inline capability capability_of(const item_stats& s, double his, double los)
{
    return capability_of(s, s.within(), his, los);
}
