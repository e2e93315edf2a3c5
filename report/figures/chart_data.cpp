// Chart bins and columns. Histogram bins are a round width no finer than the
// files' 0.001 resolution, with edges between printed values so that none sits
// on an edge.
#include "report/figures/chart_data.h"

#include "report/figures/summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

double round_step(double least)
{
    // The power of ten at or below least: 0.03 gives 0.01, and the loop then passes 1 and 2 and
    // returns 0.05.
    double p = std::pow(10.0, std::floor(std::log10(least)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= least * (1 - 1e-9))
            return m * p;
    return 10 * p;
}

std::uint64_t column_start(const item_chart& c, std::size_t col)
{
    std::uint64_t t = std::max<std::uint64_t>(c.total, 1);
    // Rounds up: with 1000 values, column 1 starts at value 2 and column 2 at value 4.
    return (static_cast<std::uint64_t>(col) * t + chart_columns - 1) / chart_columns;
}

item_chart plan_chart(const item_summary& it, const item_stats& s)
{
    item_chart c;
    double m = s.mean(), sd = s.stdev().value_or(0);
    // Clipped to the data, so a far outlier cannot stretch the bins; chart_feed counts what falls
    // outside in below and above.
    double lo = std::max(s.min, m - 4 * sd), hi = std::min(s.max, m + 4 * sd);
    double his = it.key.his, los = it.key.los;
    if (std::isfinite(his) && std::isfinite(los) && his >= los) {
        lo = std::min(lo, los);
        hi = std::max(hi, his);
    }
    double span = hi - lo;
    // Equal values leave no span, and a zero span would give round_step nothing to work on.
    if (!(span > 0))
        span = std::max(std::fabs(m) * 0.01, 0.01);
    lo -= span * 0.05;
    hi += span * 0.05;
    c.width = round_step(std::max((hi - lo) / 50, 0.001));
    // Edges halfway between values printed with three decimals.
    c.lo = std::floor(lo / c.width) * c.width - 0.0005;
    // At least 1, since hi lies above c.lo; chart_feed relies on it when it takes bins.size() - 1.
    std::size_t n = static_cast<std::size_t>(std::ceil((hi - c.lo) / c.width));
    c.hi = c.lo + static_cast<double>(n) * c.width;
    c.bins.assign(n, 0);
    c.per_bin = 1 / c.width;
    c.total = it.stats.n;
    c.points = c.total <= chart_columns;
    std::size_t cols = c.points ? 0 : chart_columns;
    // Infinities let the first value of a column set both its min and max.
    c.cmin.assign(cols, std::numeric_limits<double>::infinity());
    c.cmax.assign(cols, -std::numeric_limits<double>::infinity());
    c.csum.assign(cols, 0);
    c.rmax.assign(cols, 0);
    c.rsum.assign(cols, 0);
    c.ccount.assign(cols, 0);
    c.rcount.assign(cols, 0);
    c.cflags.assign(cols, 0);
    c.column_end = column_start(c, 1);
    return c;
}

void plan_control_axes(item_chart& c, const item_summary& it, const control_limits& l)
{
    // The outer min keeps the lower control limit in view even when every value lies above it.
    double lo = std::min(l.lcl, std::max(it.stats.min, l.centre - 6 * l.sigma));
    double hi = std::max(l.ucl, std::min(it.stats.max, l.centre + 6 * l.sigma));
    double los = it.key.los, his = it.key.his;
    if (std::isfinite(los) && !wild_value(l, los))
        lo = std::min(lo, los);
    if (std::isfinite(his) && !wild_value(l, his))
        hi = std::max(hi, his);
    double pad = (hi - lo) * 0.06;
    c.i_lo = lo - pad;
    c.i_hi = hi + pad;
    c.mr_hi = 1.5 * l.mr_ucl;
}
