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
// spread, nothing is set aside and step 2 takes every point.
// The same functions serve the summary and the line database's alarms.
#pragma once

#include "report/figures/item_stats.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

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
};

// From the finite values of one item in test order; segment_starts lists, in
// ascending order, the indices of values with no moving range to the value
// before (each header's first; index 0 needs no entry). None with fewer than
// two values or without a sigma within greater than zero.
std::optional<control_limits> estimate_control_limits(std::span<const float> values,
                                                      std::span<const std::size_t> segment_starts);
std::optional<control_limits> estimate_control_limits(std::span<const double> values,
                                                      std::span<const std::size_t> segment_starts);

// Whether a value was set aside by the Phase-I pass, and whether it is wild.
inline bool set_aside(const control_limits& l, double x)
{
    return x < l.phase1_lcl || x > l.phase1_ucl;
}
inline bool wild_value(const control_limits& l, double x)
{
    return std::abs(x - l.centre) > wild_sigmas * l.sigma;
}

// The rules, as bits of a mask.
constexpr unsigned rule_beyond_3s = 1;     // a point beyond 3 sigma
constexpr unsigned rule_nine_one_side = 2; // 9 points in a row on one side of the centre
constexpr unsigned rule_six_trend = 4;     // 6 points in a row, each above (or each below) the one before
constexpr unsigned rule_two_of_three = 8;  // 2 of 3 points in a row beyond 2 sigma on one side, this one among them
constexpr std::size_t rule_count = 4;
constexpr std::array<const char*, rule_count> rule_names = {
    "beyond 3 s", "9 in a row on one side", "6 in a row rising or falling", "2 of 3 beyond 2 s on one side"};
inline std::size_t rule_index(unsigned r)
{
    return static_cast<std::size_t>(__builtin_ctz(r));
}
// The names of the rules in a mask, joined by commas.
std::string rule_list(unsigned rules);

class run_rules {
public:
    explicit run_rules(const control_limits& l) : c_(l.centre), s2_(2 * l.sigma), s3_(3 * l.sigma) {}
    // The rules (a mask of rule_ bits) that the point completes.
    unsigned add(double x);

private:
    double c_, s2_, s3_;
    int side_run_ = 0;       // > 0: points in a row above the centre, < 0: below
    int trend_run_ = 1;      // > 0: points in a row rising, < 0: falling
    double prev_ = std::numeric_limits<double>::quiet_NaN();
    int beyond1_ = 0, beyond2_ = 0; // the two points before: +1 above 2 sigma, -1 below, 0 within
};
