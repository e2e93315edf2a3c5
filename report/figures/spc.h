// Individuals and moving-range control charts: the control limits of an item
// from its statistics, and the classic run rules checked point by point in
// test order. A rule flags every point at which it holds, so a long shift
// flags each point from its ninth on.
#pragma once

#include "report/figures/item_stats.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

// D4 for ranges of two: the upper control limit of the moving-range chart.
constexpr double moving_range_d4 = 3.267;

struct control_limits {
    double centre = 0, sigma = 0;    // mean and sigma within
    double lcl = 0, ucl = 0;         // centre -/+ 3 sigma
    double mr_centre = 0, mr_ucl = 0;
};

// None without a sigma within greater than zero.
std::optional<control_limits> control_limits_of(const item_stats& s);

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
