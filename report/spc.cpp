// Control limits from the summary's sums, and the run-rule state machine.
#include "report/spc.h"

#include <cmath>

// Derives three-sigma limits for single values, and a limit for their moving range, from an item's
// sums, then flags unusual runs as values arrive. A missing, non-positive or non-finite
// within-item sigma yields no limits. The run rules keep state between calls, so values must be
// added in sequence.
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

unsigned run_rules::add(double x)
{
    unsigned hit = 0;
    double d = x - c_;
    if (std::fabs(d) > 3 * s_)
        hit |= rule_beyond_3s;

    int side = d > 0 ? 1 : d < 0 ? -1 : 0;
    // Signed run length: three values above the centre give 3, a next one below gives -1, one
    // exactly on it gives 0.
    side_run_ = side == 0 ? 0 : (side_run_ * side > 0 ? side_run_ + side : side);
    if (side_run_ >= 9 || side_run_ <= -9)
        hit |= rule_nine_one_side;

    if (have_prev_) {
        // The run counts values, not steps, so a first rise gives 2; an equal value restarts it at
        // 1.
        int dir = x > prev_ ? 1 : x < prev_ ? -1 : 0;
        if (dir == 0)
            trend_run_ = 1;
        else
            trend_run_ = trend_run_ * dir > 0 ? trend_run_ + dir : 2 * dir;
        if (trend_run_ >= 6 || trend_run_ <= -6)
            hit |= rule_six_trend;
    }
    have_prev_ = true;
    prev_ = x;

    int b = d > 2 * s_ ? 1 : d < -2 * s_ ? -1 : 0;
    beyond2_[n_++ % 3] = b;
    if (b != 0) {
        int same = 0;
        for (int v : beyond2_)
            same += v == b;
        if (same >= 2)
            hit |= rule_two_of_three;
    }
    return hit;
}
