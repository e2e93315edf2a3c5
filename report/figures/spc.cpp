// Robust control limits from counts of readings, and the run-rule state
// machine.
#include "report/figures/spc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

// Reached from add for a reading outside the dense span; add itself counts it in total_.
void thousandths_counts::add_far(std::int64_t k)
{
    // Widen the dense span to take k where it stays within dense_span, with
    // room to grow, folding in what the map held inside it.
    std::int64_t lo = dense_.empty() ? k : std::min(base_, k);
    // hi is exclusive. A first reading has a span of 1, so it starts the dense array and does not
    // go to the map.
    std::int64_t hi = dense_.empty() ? k + 1 : std::max(base_ + static_cast<std::int64_t>(dense_.size()), k + 1);
    std::int64_t want = std::max<std::int64_t>(2 * (hi - lo), 1024);
    if (hi - lo > dense_span) {
        ++far_[k];
        return;
    }
    want = std::min(want, dense_span);
    // A first reading is centred in the span: 5000 gives a base of 4488. After that the array
    // grows towards k, down from hi or up from lo.
    std::int64_t new_base = dense_.empty() ? k - want / 2 : k < base_ ? hi - want : lo;
    std::vector<std::uint32_t> grown(static_cast<std::size_t>(want), 0);
    for (std::size_t i = 0; i < dense_.size(); ++i)
        grown[static_cast<std::size_t>(base_ - new_base) + i] = dense_[i];
    // No reading may stand in both the map and the dense span: remove looks in the dense counts
    // first, and each relies on the split for its ascending order.
    for (auto it = far_.lower_bound(new_base); it != far_.end() && it->first < new_base + want;) {
        grown[static_cast<std::size_t>(it->first - new_base)] += static_cast<std::uint32_t>(it->second);
        it = far_.erase(it);
    }
    dense_.swap(grown);
    base_ = new_base;
    ++dense_[static_cast<std::size_t>(k - base_)];
}

void thousandths_counts::remove(std::int64_t k)
{
    // Cast to unsigned, a k below base_ becomes a huge index, so one comparison checks both ends.
    std::uint64_t at = static_cast<std::uint64_t>(k - base_);
    if (at < dense_.size()) {
        --dense_[at];
    } else if (auto it = far_.find(k); --it->second == 0) {
        // An entry at zero must go, since each hands on every map entry and finish would take it
        // for a reading.
        far_.erase(it);
    }
    --total_;
}

// With four readings 5, 5, 8, 8 the ranks are 1 and 2, giving 6.5. For an odd count both ranks are
// the same. Without readings the result is 0.
double thousandths_counts::median() const
{
    // The values at ranks (n - 1) / 2 and n / 2.
    std::uint64_t lo_rank = (total_ - 1) / 2, hi_rank = total_ / 2, seen = 0;
    double lo = 0, hi = 0;
    each([&](std::int64_t k, std::uint64_t n) {
        if (seen <= lo_rank && lo_rank < seen + n)
            lo = static_cast<double>(k);
        if (seen <= hi_rank && hi_rank < seen + n)
            hi = static_cast<double>(k);
        seen += n;
    });
    return (lo + hi) / 2;
}

double thousandths_counts::sum() const
{
    double s = 0;
    // Multiplied as doubles: readings go up to 4e18, and an integer product with the count could
    // overflow.
    each([&](std::int64_t k, std::uint64_t n) { s += static_cast<double>(k) * static_cast<double>(n); });
    return s;
}

double sigma_of_ranges(const thousandths_counts& ranges)
{
    if (ranges.total() == 0)
        return 0;
    double med = ranges.median() / 1000;
    // Ranges 0, 0, 0, 2 and 3 have median 0 and mean 1 thousandth, so sigma is 0.001 / 1.128.
    return med > 0 ? med / median_range_d : ranges.sum() / 1000 / static_cast<double>(ranges.total()) / moving_range_d2;
}

namespace {

// The least reading (within +/- 4e18 thousandths, as thousandths() holds
// them) whose value k / 1000 passes a test that, once passed, holds for every
// greater reading; past 4e18 when none does.
template <class Test> std::int64_t least_passing(Test test)
{
    // hi starts one past the greatest reading, which is the answer when none passes. The distance
    // of 8e18 still fits 64 bits, so mid cannot overflow.
    std::int64_t lo = -4'000'000'000'000'000'000, hi = 4'000'000'000'000'000'001;
    while (lo < hi) {
        std::int64_t mid = lo + (hi - lo) / 2;
        // Readings below lo fail and those from hi on pass, until the two meet.
        if (test(static_cast<double>(mid) / 1000))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

} // namespace

// Centre 5 and half width 0.0105 give lo 4990 and hi 5011, so 4990 to 5010 lie inside.
reading_band beyond_band(double centre, double half_width)
{
    // |x - centre| > half_width: x - centre rises with x.
    return {least_passing([&](double x) { return !(x - centre < -half_width); }),
            least_passing([&](double x) { return x - centre > half_width; })};
}

// Uses the same comparisons as set_aside, so band and direct test agree at the edges. With
// infinite Phase-I limits no reading is outside.
reading_band set_aside_band(const control_limits& l)
{
    return {least_passing([&](double x) { return !(x < l.phase1_lcl); }),
            least_passing([&](double x) { return x > l.phase1_ucl; })};
}

reading_band wild_band(const control_limits& l)
{
    // Has to stay the same width as in wild_value. It reads coarse and resolution, so l must have
    // been through finish.
    return beyond_band(l.centre, wild_sigmas * l.sigma + (l.coarse ? l.resolution : 0));
}

namespace spc_detail {

bool phase_one(const thousandths_counts& values, const thousandths_counts& ranges, control_limits& l)
{
    double centre0 = values.median() / 1000, sigma0 = sigma_of_ranges(ranges);
    // Written as a negation so that NaN is refused too.
    if (!(sigma0 > 0) || !std::isfinite(sigma0))
        return false;
    l.phase1_lcl = centre0 - 3 * sigma0;
    l.phase1_ucl = centre0 + 3 * sigma0;
    return true;
}

// Needs the Phase-I limits in l, and ranges that already leave out the points set aside. A second
// call with infinite limits overwrites sigma, centre and set_aside.
bool final_estimate(const thousandths_counts& values, const thousandths_counts& ranges, control_limits& l)
{
    double sum = 0;
    std::uint64_t n = 0;
    values.each([&](std::int64_t k, std::uint64_t c) {
        if (!set_aside(l, static_cast<double>(k) / 1000)) {
            sum += static_cast<double>(k) * static_cast<double>(c);
            n += c;
        }
    });
    l.sigma = sigma_of_ranges(ranges);
    l.set_aside = values.total() - n;
    l.centre = n ? sum / 1000 / static_cast<double>(n) : 0;
    // Of 10 values, 5 kept are enough and 4 are not.
    return 2 * n >= values.total() && l.sigma > 0 && std::isfinite(l.sigma);
}

void finish(const thousandths_counts& values, control_limits& l)
{
    l.lcl = l.centre - 3 * l.sigma;
    l.ucl = l.centre + 3 * l.sigma;
    l.mr_centre = median_range_d * l.sigma;
    l.mr_ucl = median_range_ucl * l.mr_centre;
    // The step between readings: the greatest common divisor of their
    // distances from the first.
    std::uint64_t g = 0;
    // each runs in ascending order, so first is the least reading and no distance is negative.
    // Readings 5000, 5010 and 5025 give 10, then 5: a step of 0.005.
    std::int64_t first = 0;
    bool any = false;
    values.each([&](std::int64_t k, std::uint64_t) {
        if (!any)
            first = k;
        any = true;
        if (g != 1)
            g = std::gcd(g, static_cast<std::uint64_t>(k - first));
    });
    // g stays 0 with a single distinct reading, which counts as a step of 0.001.
    l.resolution = static_cast<double>(std::max<std::uint64_t>(g, 1)) / 1000;
    l.coarse = l.resolution > l.sigma;
    // Comes last because wild_value reads centre, sigma, resolution and coarse. Points set aside
    // are counted here too.
    values.each([&](std::int64_t k, std::uint64_t c) { l.wild += wild_value(l, static_cast<double>(k) / 1000) ? c : 0; });
}

} // namespace spc_detail

namespace {

template <typename T>
std::optional<control_limits> estimate(std::span<const T> x, std::span<const std::size_t> starts,
                                       std::span<const std::uint8_t> in_ranges)
{
    // The lambda runs once per pass, so its position and previous value are locals that start
    // afresh each time.
    return estimate_control_limits_in_passes([&](auto&& value, auto&& range) {
        std::size_t next_start = 0;
        std::int64_t prev = 0;
        bool have = false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Starts already passed are skipped, so duplicates and an entry for index 0 do no
            // harm.
            while (next_start < starts.size() && starts[next_start] < i)
                ++next_start;
            bool start = i == 0 || (next_start < starts.size() && starts[next_start] == i);
            std::int64_t k = thousandths(static_cast<double>(x[i]));
            value(k);
            // Done before the in_ranges test, so a segment start breaks the chain even when its
            // value takes no part in the ranges.
            have = have && !start;
            if (!in_ranges.empty() && !in_ranges[i])
                continue;
            if (have)
                range(prev, k);
            // An unmarked value leaves prev alone: marks 1, 0, 1 in one segment give one range,
            // from the first value to the third.
            prev = k;
            have = true;
        }
    });
}

} // namespace

std::optional<control_limits> estimate_control_limits(std::span<const float> values,
                                                      std::span<const std::size_t> segment_starts,
                                                      std::span<const std::uint8_t> in_ranges)
{
    return estimate(values, segment_starts, in_ranges);
}

std::optional<control_limits> estimate_control_limits(std::span<const double> values,
                                                      std::span<const std::size_t> segment_starts,
                                                      std::span<const std::uint8_t> in_ranges)
{
    return estimate(values, segment_starts, in_ranges);
}

std::optional<unsigned> parse_rules(std::string_view list)
{
    if (list == "all")
        return rules_all;
    unsigned mask = 0;
    for (;;) {
        std::size_t comma = list.find(',');
        // The position in rule_keys becomes the bit, so the keys must keep the order of the rule_
        // constants. A trailing comma leaves an empty name, which is unknown.
        auto k = std::find(rule_keys.begin(), rule_keys.end(), list.substr(0, comma));
        if (k == rule_keys.end())
            return std::nullopt;
        mask |= 1u << (k - rule_keys.begin());
        if (comma == std::string_view::npos)
            return mask;
        list.remove_prefix(comma + 1);
    }
}

std::string rule_list(unsigned rules)
{
    std::string o;
    // m & (m - 1) clears the lowest bit, so names come in bit order. Bits past rule_count would
    // index beyond rule_names.
    for (unsigned m = rules; m; m &= m - 1)
        o += std::string(o.empty() ? "" : ", ") + rule_names[rule_index(m)];
    return o;
}

// Written to compile without branches: on a stable process the sides and
// directions of consecutive points are a coin toss.
unsigned run_rules::add_sequences(double x, double d, unsigned hit)
{
    int side = (d > 0) - (d < 0);
    // Another point on the same side lengthens the run, one on the other side starts at 1 or -1,
    // and one exactly on the centre resets it to 0.
    side_run_ = side * side_run_ > 0 ? side_run_ + side : side;
    hit |= side_run_ >= 9 || side_run_ <= -9 ? rule_nine_one_side : 0;

    int dir = (x > prev_) - (x < prev_); // 0 for the first point, where prev_ is NaN
    // The run counts its starting point, so a turn begins at 2 or -2, and six rising points reach
    // 6 on the sixth. An equal value starts over at 1.
    trend_run_ = dir == 0 ? 1 : trend_run_ * dir > 0 ? trend_run_ + dir : 2 * dir;
    hit |= trend_run_ >= 6 || trend_run_ <= -6 ? rule_six_trend : 0;
    prev_ = x;

    int b = (d > s2_) - (d < -s2_);
    // Tested before the shift below, while beyond1_ and beyond2_ still hold the two points before.
    // Sides +1, 0, +1 flag the third point.
    hit |= b != 0 && (beyond1_ == b || beyond2_ == b) ? rule_two_of_three : 0;
    beyond2_ = beyond1_;
    beyond1_ = b;
    // The runs are tracked whatever the mask, and rules not asked for are dropped only here.
    return hit & mask_;
}
