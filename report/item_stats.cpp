// Merging of running sums and the capability indices.
#include "report/item_stats.h"

#include <algorithm>
#include <cmath>

void item_stats::merge(const item_stats& o)
{
    if (o.n == 0)
        return;
    if (n == 0) {
        *this = o;
        return;
    }
    // Re-centre the other sums on this shift: sum(x - a) = sum(x - b) + n (b - a).
    double k = o.shift - shift;
    double on = static_cast<double>(o.n);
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
    // Rounding can take this difference slightly below zero, hence the floor before the root.
    double var = (s2 - s1 * s1 / dn) / (dn - 1);
    return std::sqrt(var > 0 ? var : 0);
}

capability capability_of(const item_stats& s, double his, double los)
{
    capability c;
    auto sd = s.stdev();
    if (!sd || !(*sd > 0) || !std::isfinite(his) || !std::isfinite(los) || his < los)
        return c;
    double m = s.mean();
    c.cp = (his - los) / (6 * *sd);
    c.cpk = std::min(his - m, m - los) / (3 * *sd);
    return c;
}
