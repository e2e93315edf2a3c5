// Merging of running sums and the capability indices.
#include "report/figures/item_stats.h"

#include <algorithm>
#include <cmath>

void item_stats::merge(const item_stats& o)
{
    // The range sums do not depend on the shift, so they are added before the early return, even
    // where o holds no values.
    ranges += o.ranges;
    range_sum += o.range_sum;
    if (o.n == 0)
        return;
    // The copy takes over o's shift, min and max. The range sums already cover both sides, so they
    // are kept across it; otherwise this side's ranges would be lost.
    if (n == 0) {
        std::uint64_t r = ranges;
        double rs = range_sum;
        *this = o;
        ranges = r;
        range_sum = rs;
        return;
    }
    // Re-centre the other sums on this shift: sum(x - a) = sum(x - b) + n (b - a).
    double k = o.shift - shift;
    double on = static_cast<double>(o.n);
    // Values 10 and 12 about 10 (s1 2, s2 4) merged with 13 about 13 give k = 3, s1 = 5 and s2 =
    // 13.
    s1 += o.s1 + on * k;
    s2 += o.s2 + 2 * k * o.s1 + on * k * k;
    n += o.n;
    min = std::min(min, o.min);
    max = std::max(max, o.max);
}

std::optional<double> item_stats::stdev() const
{
    if (n < 2)
        return std::nullopt;
    double dn = static_cast<double>(n);
    double var = (s2 - s1 * s1 / dn) / (dn - 1);
    // Rounding can leave the variance of nearly equal values just below zero, where the root would
    // be NaN.
    return std::sqrt(var > 0 ? var : 0);
}

std::optional<double> item_stats::mean_range() const
{
    if (ranges == 0)
        return std::nullopt;
    return range_sum / static_cast<double>(ranges);
}

std::optional<double> item_stats::within() const
{
    auto r = mean_range();
    if (!r)
        return std::nullopt;
    return *r / moving_range_d2;
}

capability capability_of(const item_stats& s, std::optional<double> within, double his, double los)
{
    capability c;
    c.few = s.n < capability_min_values;
    bool high = std::isfinite(his), low = std::isfinite(los);
    if (std::isnan(his) || std::isnan(los) || his < los || (!high && !low))
        return c;
    c.one_sided = !(high && low);
    double m = s.mean();
    auto index = [&](std::optional<double> sd, std::optional<double>& p, std::optional<double>& pk) {
        if (!sd || !(*sd > 0))
            return;
        if (!c.one_sided)
            p = (his - los) / (6 * *sd);
        // A mean outside the limits makes this negative. Limits 0 and 10, mean 6 and sigma 1 give
        // p = 1.67 and pk = 4 / 3 = 1.33.
        pk = (high && low ? std::min(his - m, m - los) : high ? his - m : m - los) / (3 * *sd);
    };
    index(within, c.cp, c.cpk);
    index(s.stdev(), c.pp, c.ppk);
    if (c.cpk && s.n > 1) {
        double n = static_cast<double>(s.n);
        // A Cpk of 1 from 51 values gives a half width of 0.22.
        double half = 1.96 * std::sqrt(1 / (9 * n) + *c.cpk * *c.cpk / (2 * (n - 1)));
        c.cpk_low = *c.cpk - half;
        c.cpk_high = *c.cpk + half;
    }
    return c;
}
