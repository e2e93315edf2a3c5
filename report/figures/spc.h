// Individuals and moving-range control charts: control limits that a few
// wild readings cannot move, estimated from an item's values in test order,
// and the classic run rules checked point by point. A rule flags every point
// at which it holds, so a long shift flags each point from its ninth on.
//
// The limits, in two steps (a Phase-I pass, then the final estimate):
//   1. centre the median of the values, sigma the median moving range / 0.954;
//      the points beyond centre -/+ 3 sigma are set aside;
//   2. centre the mean of the points kept, sigma within the median of the
//      moving ranges between consecutive points kept / 0.954.
// A moving range joins consecutive values of one segment (one header's
// records); none bridges a set-aside point. Where the median range is 0
// (values coarser than their spread) the mean range / 1.128 stands in.
// Where half the points or more would be set aside, or those kept show no
// spread, nothing is set aside and step 2 takes every point. Moving ranges
// may be taken over some of the values alone (each device's first test of a
// run: a retest measures the gauge, not the process), joining each such
// value to the one before it.
// The rules flag points with a known false-alarm rate on a stable normal
// process; by default beyond 3 s alone, the others on request.
// The same functions serve the summary and the line database's alarms.
#pragma once

#include "report/figures/item_stats.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// D4 for ranges of two: the upper control limit of the moving-range chart.
constexpr double moving_range_d4 = 3.267;
// The median of ranges of two is 0.954 sigma; the moving-range chart's upper
// limit is 3.865 times the median range.
constexpr double median_range_d = 0.954;
constexpr double median_range_ucl = 3.865;
// A value this many sigma within from the centre is beyond any plausible
// spread of the process: a dropout, an overload.
constexpr double wild_sigmas = 10;

struct control_limits {
    double centre = 0, sigma = 0;    // centre and sigma within
    double lcl = 0, ucl = 0;         // centre -/+ 3 sigma
    double mr_centre = 0, mr_ucl = 0;// MR chart: 0.954 sigma (the median range) and its UCL
    double phase1_lcl = 0, phase1_ucl = 0; // points beyond these were set aside
    std::uint64_t set_aside = 0;     // points set aside in the Phase-I pass
    std::uint64_t wild = 0;          // points beyond centre -/+ wild_sigmas sigma
    // The step between readings (a multiple of the files' 0.001), and whether
    // it is coarser than sigma within: then fewer than six readings span the
    // control limits, and a point is beyond a limit (or wild) only when it
    // lies beyond by more than one step, so that no reading tied with the
    // bulk is flagged.
    double resolution = 0;
    bool coarse = false;
};

// From the finite values of one item in test order; segment_starts lists, in
// ascending order, the indices of values with no moving range to the value
// before (each header's first; index 0 needs no entry). in_ranges, when not
// empty, marks per value whether it takes part in the moving ranges (each
// range joins it to the marked value before it in its segment); empty: all
// do. None with fewer than two values or without a sigma within greater than
// zero.
std::optional<control_limits> estimate_control_limits(std::span<const float> values,
                                                      std::span<const std::size_t> segment_starts,
                                                      std::span<const std::uint8_t> in_ranges = {});
std::optional<control_limits> estimate_control_limits(std::span<const double> values,
                                                      std::span<const std::size_t> segment_starts,
                                                      std::span<const std::uint8_t> in_ranges = {});

// Whether a value was set aside by the Phase-I pass, and whether it is wild.
inline bool set_aside(const control_limits& l, double x)
{
    return x < l.phase1_lcl || x > l.phase1_ucl;
}
inline bool wild_value(const control_limits& l, double x)
{
    return std::abs(x - l.centre) > wild_sigmas * l.sigma + (l.coarse ? l.resolution : 0);
}

// Readings in thousandths of their unit (k, whose value is k / 1000) that a
// test on their value puts outside a band: those below lo and those from hi
// on. Values k / 1000 rise with k, so each of the tests above (set aside,
// wild, beyond 3 s) is such a band, found once per chart, and a reading is
// then tested by two integer comparisons instead of a division.
struct reading_band {
    std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    bool outside(std::int64_t k) const { return k < lo || k >= hi; }
};
reading_band set_aside_band(const control_limits& l);
reading_band wild_band(const control_limits& l);
// Beyond centre -/+ half_width, as run_rules tests it.
reading_band beyond_band(double centre, double half_width);

// Counts of readings in thousandths of their unit, the files' resolution, so
// that medians are exact without keeping every value: dense over the span
// the bulk of them takes (up to dense_span), a map for the few far away.
class thousandths_counts {
public:
    static constexpr std::int64_t dense_span = 1 << 18;
    void add(std::int64_t k)
    {
        std::uint64_t at = static_cast<std::uint64_t>(k - base_);
        if (at < dense_.size())
            ++dense_[at];
        else
            add_far(k);
        ++total_;
    }
    // Takes back one reading k that was added.
    void remove(std::int64_t k);
    std::uint64_t total() const { return total_; }
    // The median in thousandths: the middle one, or the mean of the two.
    double median() const;
    double sum() const;
    // Each distinct reading and its count, in ascending order.
    template <class F> void each(F&& f) const
    {
        auto far = far_.begin();
        for (; far != far_.end() && far->first < base_; ++far)
            f(far->first, far->second);
        for (std::size_t i = 0; i < dense_.size(); ++i)
            if (dense_[i])
                f(base_ + static_cast<std::int64_t>(i), static_cast<std::uint64_t>(dense_[i]));
        for (; far != far_.end(); ++far)
            f(far->first, far->second);
    }

private:
    void add_far(std::int64_t k);
    std::int64_t base_ = 0;
    std::vector<std::uint32_t> dense_;
    std::map<std::int64_t, std::uint64_t> far_;
    std::uint64_t total_ = 0;
};

// A reading in thousandths of its unit, rounded half away from zero; far
// beyond any reading, held at +/- 4e18, so that the distance of any two fits.
inline std::int64_t thousandths(double x)
{
    double k = x * 1000 + (x < 0 ? -0.5 : 0.5);
    return k > 4e18 ? static_cast<std::int64_t>(4e18) : k < -4e18 ? static_cast<std::int64_t>(-4e18) : static_cast<std::int64_t>(k);
}

// Sigma from the moving ranges' counts: the median range / 0.954, or where
// that is 0 the mean range / 1.128; 0 without a range.
double sigma_of_ranges(const thousandths_counts& ranges);

namespace spc_detail {
// The first pass's centre and sigma into l from the counts of every value and
// range; false without a spread.
bool phase_one(const thousandths_counts& values, const thousandths_counts& ranges, control_limits& l);
// The final centre and sigma from the values not set aside and the ranges
// given; false where half the points or more are set aside, or no spread.
bool final_estimate(const thousandths_counts& values, const thousandths_counts& ranges, control_limits& l);
// The limits, resolution and wild count from the final estimate.
void finish(const thousandths_counts& values, control_limits& l);
inline std::int64_t distance(std::int64_t a, std::int64_t b)
{
    return a > b ? a - b : b - a;
}
} // namespace spc_detail

// The robust limits of a series from the counts of its readings and of its
// moving ranges (in thousandths), and of the ranges kept once the Phase-I
// limits are known: kept_ranges(aside) gives the counts of the ranges with
// neither end in the band of readings set aside.
template <class Kept>
std::optional<control_limits> estimate_control_limits_from_counts(const thousandths_counts& values,
                                                                  const thousandths_counts& ranges,
                                                                  const Kept& kept_ranges)
{
    control_limits l;
    if (values.total() < 2 || !spc_detail::phase_one(values, ranges, l))
        return std::nullopt;
    if (!spc_detail::final_estimate(values, kept_ranges(set_aside_band(l)), l)) {
        // Half the points or more beyond the Phase-I limits, or no spread
        // among the rest: the series has no one level to hold on to.
        l.phase1_lcl = -std::numeric_limits<double>::infinity();
        l.phase1_ucl = std::numeric_limits<double>::infinity();
        if (!spc_detail::final_estimate(values, ranges, l))
            return std::nullopt;
    }
    spc_detail::finish(values, l);
    return l;
}

// The same from a series read in two passes: pass(value, range) calls
// value(k) for each finite value, k its reading in thousandths, and range(a,
// b) for each moving range, in any order; estimate_control_limits over a
// series kept elsewhere.
template <class Pass> std::optional<control_limits> estimate_control_limits_in_passes(const Pass& pass)
{
    thousandths_counts values, ranges;
    pass([&](std::int64_t k) { values.add(k); },
         [&](std::int64_t a, std::int64_t b) { ranges.add(spc_detail::distance(a, b)); });
    return estimate_control_limits_from_counts(values, ranges, [&](const reading_band& aside) {
        thousandths_counts kept;
        pass([](std::int64_t) {}, [&](std::int64_t a, std::int64_t b) {
            if (!aside.outside(a) && !aside.outside(b))
                kept.add(spc_detail::distance(a, b));
        });
        return kept;
    });
}

// The rules, as bits of a mask.
constexpr unsigned rule_beyond_3s = 1;     // a point beyond 3 sigma
constexpr unsigned rule_nine_one_side = 2; // 9 points in a row on one side of the centre
constexpr unsigned rule_six_trend = 4;     // 6 points in a row, each above (or each below) the one before
constexpr unsigned rule_two_of_three = 8;  // 2 of 3 points in a row beyond 2 sigma on one side, this one among them
constexpr std::size_t rule_count = 4;
constexpr unsigned rules_all = 15;
// Beyond 3 s alone: 0.27 % of a stable normal process's points flagged. All
// four rules together flag about 1.1 %, a chart that cries wolf.
constexpr unsigned rules_default = rule_beyond_3s;
constexpr std::array<const char*, rule_count> rule_names = {
    "beyond 3 s", "9 in a row on one side", "6 in a row rising or falling", "2 of 3 beyond 2 s on one side"};
// The names of --rules and of the JSON.
constexpr std::array<const char*, rule_count> rule_keys = {"beyond_3s", "nine_one_side", "six_trend", "two_of_three"};
// The share of a stable normal process's points each rule flags: 2 (1 -
// Phi(3)); 2 / 2^9; 2 / 6!; 2 p (1 - (1 - p)^2) with p = 1 - Phi(2).
constexpr std::array<double, rule_count> rule_false_alarms = {0.0027, 0.0039, 0.0028, 0.0020};
// A mask from rule keys joined by commas, or "all"; none when a name is unknown.
std::optional<unsigned> parse_rules(std::string_view list);
inline std::size_t rule_index(unsigned r)
{
    return static_cast<std::size_t>(__builtin_ctz(r));
}
// The names of the rules in a mask, joined by commas.
std::string rule_list(unsigned rules);

// The rules of a mask checked point by point, in test order, against limits.
class run_rules {
public:
    explicit run_rules(const control_limits& l, unsigned rules = rules_default)
        : c_(l.centre), s2_(2 * l.sigma + (l.coarse ? l.resolution : 0)),
          s3_(3 * l.sigma + (l.coarse ? l.resolution : 0)), mask_(rules)
    {
    }
    // Beyond 3 s as a band of readings in thousandths, for the default mask.
    reading_band beyond_3s() const { return beyond_band(c_, s3_); }
    unsigned mask() const { return mask_; }
    // The rules of the mask (rule_ bits) that the point completes.
    unsigned add(double x)
    {
        double d = x - c_;
        unsigned hit = std::fabs(d) > s3_ ? rule_beyond_3s : 0;
        // Beyond 3 s alone, the default, needs no memory of the points before.
        return mask_ == rule_beyond_3s ? hit : add_sequences(x, d, hit);
    }

private:
    unsigned add_sequences(double x, double d, unsigned hit);
    double c_, s2_, s3_;
    unsigned mask_;
    int side_run_ = 0;       // > 0: points in a row above the centre, < 0: below
    int trend_run_ = 1;      // > 0: points in a row rising, < 0: falling
    double prev_ = std::numeric_limits<double>::quiet_NaN();
    int beyond1_ = 0, beyond2_ = 0; // the two points before: +1 above 2 sigma, -1 below, 0 within
};
