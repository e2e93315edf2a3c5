// Robust control limits and the run-rule state machine.
#include "report/figures/spc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace {

// The median of v, which it reorders; v is not empty.
template <typename T> double median_of(std::vector<T>& v)
{
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    double upper = *mid;
    if (v.size() % 2)
        return upper;
    return (static_cast<double>(*std::max_element(v.begin(), mid)) + upper) / 2;
}

// The step between the values, in thousandths of their unit: the greatest
// common divisor of their distances from the first, 0.001 at the finest.
template <typename T> double resolution_of(std::span<const T> x)
{
    std::uint64_t g = 0;
    double base = std::round(static_cast<double>(x[0]) * 1000);
    for (T v : x) {
        double k = std::fabs(std::round(static_cast<double>(v) * 1000) - base);
        if (!(k < 1e15))
            return 0.001;
        g = std::gcd(g, static_cast<std::uint64_t>(k));
        if (g == 1)
            break;
    }
    return static_cast<double>(g) / 1000;
}

template <typename T>
std::optional<control_limits> estimate(std::span<const T> x, std::span<const std::size_t> starts,
                                       std::span<const std::uint8_t> in_ranges)
{
    if (x.size() < 2)
        return std::nullopt;
    // The moving ranges between consecutive values of one segment that take
    // part in ranges, both ends passing `keep`, in double as SQL takes them.
    auto ranges_of = [&](auto&& keep) {
        std::vector<double> r;
        r.reserve(x.size());
        std::size_t next_start = 0;
        std::size_t prev = SIZE_MAX;
        for (std::size_t i = 0; i < x.size(); ++i) {
            while (next_start < starts.size() && starts[next_start] < i)
                ++next_start;
            if (next_start < starts.size() && starts[next_start] == i)
                prev = SIZE_MAX;
            if (!in_ranges.empty() && !in_ranges[i])
                continue;
            if (prev != SIZE_MAX && keep(x[i]) && keep(x[prev]))
                r.push_back(std::fabs(static_cast<double>(x[i]) - static_cast<double>(x[prev])));
            prev = i;
        }
        return r;
    };

    double centre0, sigma0;
    {
        std::vector<T> v(x.begin(), x.end());
        centre0 = median_of(v);
    }
    {
        std::vector<double> r0 = ranges_of([](T) { return true; });
        sigma0 = sigma_of_ranges(r0);
    }
    if (!(sigma0 > 0) || !std::isfinite(sigma0))
        return std::nullopt;

    control_limits l;
    // The final estimate from the points that pass `kept`; false without a spread.
    auto final_estimate = [&](auto&& kept) {
        double sum = 0;
        std::uint64_t n = 0;
        for (T y : x) {
            if (kept(y)) {
                sum += y;
                ++n;
            }
        }
        std::vector<double> r = ranges_of(kept);
        l.sigma = sigma_of_ranges(r);
        l.set_aside = x.size() - n;
        l.centre = n ? sum / static_cast<double>(n) : 0;
        return 2 * n >= x.size() && l.sigma > 0 && std::isfinite(l.sigma);
    };
    l.phase1_lcl = centre0 - 3 * sigma0;
    l.phase1_ucl = centre0 + 3 * sigma0;
    if (!final_estimate([&](T y) { return !set_aside(l, y); })) {
        // Half the points or more beyond the Phase-I limits, or no spread
        // among the rest: the series has no one level to hold on to.
        l.phase1_lcl = -std::numeric_limits<double>::infinity();
        l.phase1_ucl = std::numeric_limits<double>::infinity();
        if (!final_estimate([](T) { return true; }))
            return std::nullopt;
    }
    l.lcl = l.centre - 3 * l.sigma;
    l.ucl = l.centre + 3 * l.sigma;
    l.mr_centre = median_range_d * l.sigma;
    l.mr_ucl = median_range_ucl * l.mr_centre;
    l.resolution = resolution_of(x);
    l.coarse = l.resolution > l.sigma;
    for (T y : x)
        l.wild += wild_value(l, y);
    return l;
}

} // namespace

double sigma_of_ranges(std::vector<double>& ranges)
{
    if (ranges.empty())
        return 0;
    double sum = 0;
    for (double r : ranges)
        sum += r;
    double mean = sum / static_cast<double>(ranges.size());
    double med = median_of(ranges);
    return med > 0 ? med / median_range_d : mean / moving_range_d2;
}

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
    return hit & mask_;
}
