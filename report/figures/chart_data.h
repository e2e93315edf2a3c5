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
// Values fed in test order into a chart: the counts and the column being
// filled are held here, where the compiler may keep them in registers, and
// written to the chart as each column closes and by done(). One feed per
// chart, which it alone writes meanwhile.
class chart_feed {
public:
    explicit chart_feed(item_chart& c)
        : c_(c), seen_(c.seen), column_(c.column), column_end_(c.column_end), below_(c.below), above_(c.above),
          i_below_(c.i_below), i_above_(c.i_above), mr_above_(c.mr_above), lo_(c.lo), hi_(c.hi), per_bin_(c.per_bin),
          i_lo_(c.i_lo), i_hi_(c.i_hi), mr_hi_(c.mr_hi), last_bin_(c.bins.size() - 1), bins_(c.bins.data())
    {
        if (!c.points)
            load();
    }
    // A value; range < 0 when it has no moving range. Inline: it runs for
    // every value of every item.
    void add(float v, double range, unsigned flags)
    {
        ++seen_;
        i_below_ += v < i_lo_;
        i_above_ += v > i_hi_;
        mr_above_ += range > mr_hi_;
        if (v < lo_)
            ++below_;
        else if (v >= hi_)
            ++above_;
        else
            ++bins_[std::min(last_bin_, static_cast<std::size_t>((v - lo_) * per_bin_))];
        if (c_.points) {
            if (c_.values.size() < chart_columns) {
                c_.values.push_back(v);
                c_.ranges.push_back(range < 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(range));
                c_.flags.push_back(static_cast<std::uint8_t>(flags));
            }
            return;
        }
        if (seen_ > column_end_ && column_ + 1 < chart_columns) {
            store();
            ++column_;
            column_end_ = column_start(c_, column_ + 1);
            load();
        }
        cmin_ = std::min(cmin_, static_cast<double>(v));
        cmax_ = std::max(cmax_, static_cast<double>(v));
        csum_ += v;
        ++ccount_;
        cflags_ |= static_cast<std::uint8_t>(flags);
        if (range >= 0) {
            rmax_ = std::max(rmax_, range);
            rsum_ += range;
            ++rcount_;
        }
    }
    // A value counted and not drawn.
    void count() { ++seen_; }
    std::uint64_t seen() const { return seen_; }
    // Writes what is held here to the chart.
    void done()
    {
        if (!c_.points)
            store();
        c_.seen = seen_;
        c_.column = column_;
        c_.column_end = column_end_;
        c_.below = below_;
        c_.above = above_;
        c_.i_below = i_below_;
        c_.i_above = i_above_;
        c_.mr_above = mr_above_;
    }

private:
    void load()
    {
        cmin_ = c_.cmin[column_];
        cmax_ = c_.cmax[column_];
        csum_ = c_.csum[column_];
        rmax_ = c_.rmax[column_];
        rsum_ = c_.rsum[column_];
        ccount_ = c_.ccount[column_];
        rcount_ = c_.rcount[column_];
        cflags_ = c_.cflags[column_];
    }
    void store()
    {
        c_.cmin[column_] = cmin_;
        c_.cmax[column_] = cmax_;
        c_.csum[column_] = csum_;
        c_.rmax[column_] = rmax_;
        c_.rsum[column_] = rsum_;
        c_.ccount[column_] = ccount_;
        c_.rcount[column_] = rcount_;
        c_.cflags[column_] = cflags_;
    }
    item_chart& c_;
    std::uint64_t seen_;
    std::size_t column_;
    std::uint64_t column_end_, below_, above_, i_below_, i_above_, mr_above_;
    double lo_, hi_, per_bin_, i_lo_, i_hi_, mr_hi_;
    std::size_t last_bin_;
    std::uint64_t* bins_;
    double cmin_ = 0, cmax_ = 0, csum_ = 0, rmax_ = 0, rsum_ = 0;
    std::uint64_t ccount_ = 0, rcount_ = 0;
    std::uint8_t cflags_ = 0;
};
