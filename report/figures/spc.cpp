// Control limits from the summary's sums, and the run-rule state machine.
#include "report/figures/spc.h"

#include <cmath>

std::optional<control_limits> control_limits_of(const item_stats& s)
{
    auto w = s.within();
    auto mr = s.mean_range();
    if (!w || !(*w > 0) || !std::isfinite(*w))
        return std::nullopt;
    control_limits l;
    l.centre = s.mean();
    l.sigma = *w;
    l.lcl = l.centre - 3 * *w;
    l.ucl = l.centre + 3 * *w;
    l.mr_centre = *mr;
    l.mr_ucl = moving_range_d4 * *mr;
    return l;
}

std::string rule_list(unsigned rules)
{
    std::string o;
    for (unsigned m = rules; m; m &= m - 1)
        o += std::string(o.empty() ? "" : ", ") + rule_names[rule_index(m)];
    return o;
}

// Written to compile without branches: on a stable process the sides and
// directions of consecutive points are a coin toss.
unsigned run_rules::add(double x)
{
    double d = x - c_;
    unsigned hit = std::fabs(d) > s3_ ? rule_beyond_3s : 0;

    int side = (d > 0) - (d < 0);
    side_run_ = side * side_run_ > 0 ? side_run_ + side : side;
    hit |= side_run_ >= 9 || side_run_ <= -9 ? rule_nine_one_side : 0;

    int dir = (x > prev_) - (x < prev_); // 0 for the first point, where prev_ is NaN
    trend_run_ = dir == 0 ? 1 : trend_run_ * dir > 0 ? trend_run_ + dir : 2 * dir;
    hit |= trend_run_ >= 6 || trend_run_ <= -6 ? rule_six_trend : 0;
    prev_ = x;

    int b = (d > s2_) - (d < -s2_);
    hit |= b != 0 && (beyond1_ == b || beyond2_ == b) ? rule_two_of_three : 0;
    beyond2_ = beyond1_;
    beyond1_ = b;
    return hit;
}
