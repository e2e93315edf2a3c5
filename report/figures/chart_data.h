// What the charts of one item are drawn from, gathered from the item's values
// in test order with memory that does not grow with them: a histogram whose
// bins are fixed by the item's statistics, and the values, one by one while
// there are few, else as columns (min, max, mean, and the run rules met) of
// the values and of their moving ranges.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

struct item_summary;
struct control_limits;

struct item_chart {
    double lo = 0, hi = 1;    // value range of the histogram and run chart
    double width = 1;         // histogram bin width
    std::vector<std::uint64_t> bins;
    std::uint64_t below = 0, above = 0;
    std::uint64_t total = 0;  // values expected, for the columns
    std::uint64_t seen = 0;
    std::size_t column = 0;   // of the next value
    std::uint64_t column_end = 0; // first value of the column after it
    double per_bin = 1;       // 1 / width
    std::vector<std::uint64_t> file_starts; // point index where each file starts
    bool points = false;      // few enough values to keep one by one
    std::vector<float> values, ranges;      // ranges: NaN where none
    std::vector<std::uint8_t> flags;        // run rules met, per point
    // Where each point came from, beside values: its file (in the summary's
    // files), line and device.
    struct point_ref {
        std::size_t file = 0;
        long line = 0;
        int dnum = 0;
    };
    std::vector<point_ref> refs;
    // Columns, when not points.
    std::vector<double> cmin, cmax, csum, rmax, rsum;
    std::vector<std::uint64_t> ccount, rcount;
    std::vector<std::uint8_t> cflags;
    // The ranges the individuals and moving-range charts show, from their
    // control limits and the item's low and high limits; the values and
    // ranges beyond are drawn at the edge and counted.
    double i_lo = -std::numeric_limits<double>::infinity(), i_hi = std::numeric_limits<double>::infinity();
    double mr_hi = std::numeric_limits<double>::infinity();
    std::uint64_t i_below = 0, i_above = 0, mr_above = 0;
};

constexpr std::size_t chart_columns = 640;

// A round step (1, 2 or 5 times a power of ten) of at least `least`.
double round_step(double least);

struct item_stats;
// The histogram's bins and the run chart's range from the statistics of the
// values to show (those not wild), the columns for all of the item's values.
item_chart plan_chart(const item_summary& it, const item_stats& shown);
// The individuals chart shows its control limits, the values up to 6 s within
// from the centre, and the item's low and high limits within the wild band;
// the moving-range chart 0 to 1.5 times its UCL.
void plan_control_axes(item_chart& c, const item_summary& it, const control_limits& l);
// The first value of a column: values are spread evenly over the columns.
std::uint64_t column_start(const item_chart& c, std::size_t col);
// A value in test order; range < 0 when it has no moving range. Inline: it
// runs for every value of every item.
inline void add_to_chart(item_chart& c, float v, double range, unsigned flags)
{
    ++c.seen;
    c.i_below += v < c.i_lo;
    c.i_above += v > c.i_hi;
    c.mr_above += range > c.mr_hi;
    if (v < c.lo)
        ++c.below;
    else if (v >= c.hi)
        ++c.above;
    else
        ++c.bins[std::min(c.bins.size() - 1, static_cast<std::size_t>((v - c.lo) * c.per_bin))];
    if (c.points) {
        if (c.values.size() < chart_columns) {
            c.values.push_back(v);
            c.ranges.push_back(range < 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(range));
            c.flags.push_back(static_cast<std::uint8_t>(flags));
        }
        return;
    }
    if (c.seen > c.column_end && c.column + 1 < chart_columns)
        c.column_end = column_start(c, ++c.column + 1);
    std::size_t col = c.column;
    c.cmin[col] = std::min(c.cmin[col], static_cast<double>(v));
    c.cmax[col] = std::max(c.cmax[col], static_cast<double>(v));
    c.csum[col] += v;
    ++c.ccount[col];
    c.cflags[col] |= static_cast<std::uint8_t>(flags);
    if (range >= 0) {
        c.rmax[col] = std::max(c.rmax[col], range);
        c.rsum[col] += range;
        ++c.rcount[col];
    }
}
