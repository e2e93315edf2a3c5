// The robust control limits against medians and means worked out here on
// small series (segments, set-aside points, the zero-median fallback), and
// on a large normal series with a few overloads and dropouts planted: the
// limits stay where the clean series puts them.
#include "report/figures/spc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

TEST(robust_limits, phase_one_sets_aside_the_outlier_and_the_final_estimate_leaves_it_out)
{
    //                       0     1     2     3     4      5     6     7
    std::vector<double> x = {10.0, 10.2, 10.1, 9.9, 500.0, 10.0, 10.3, 10.1};
    // Phase I over every range: the median value and median range.
    std::vector<double> r0;
    for (std::size_t i = 1; i < x.size(); ++i)
        r0.push_back(std::fabs(x[i] - x[i - 1]));
    double c0 = median(x), s0 = median(r0) / 0.954;
    // Final: the outlier and both its ranges left out.
    std::vector<double> kept = {10.0, 10.2, 10.1, 9.9, 10.0, 10.3, 10.1};
    std::vector<double> r = {0.2, 0.1, 0.2, 0.3, 0.2};
    double c = 0;
    for (double v : kept)
        c += v / 7;
    double s = median(r) / 0.954;

    auto l = estimate_control_limits(std::span<const double>(x), {});
    ASSERT_TRUE(l);
    EXPECT_NEAR(l->phase1_lcl, c0 - 3 * s0, 1e-12);
    EXPECT_NEAR(l->phase1_ucl, c0 + 3 * s0, 1e-12);
    EXPECT_EQ(l->set_aside, 1u);
    EXPECT_TRUE(set_aside(*l, 500.0));
    EXPECT_FALSE(set_aside(*l, 10.3));
    EXPECT_NEAR(l->centre, c, 1e-12);
    EXPECT_NEAR(l->sigma, s, 1e-12);
    EXPECT_NEAR(l->ucl, c + 3 * s, 1e-12);
    EXPECT_NEAR(l->lcl, c - 3 * s, 1e-12);
    EXPECT_NEAR(l->mr_centre, median(r), 1e-12);
    EXPECT_NEAR(l->mr_ucl, 3.865 * median(r), 1e-12);
    EXPECT_EQ(l->wild, 1u);
    EXPECT_TRUE(wild_value(*l, 500.0));
}

TEST(robust_limits, no_range_joins_two_segments)
{
    // Two headers' values: the step between them is no moving range.
    std::vector<float> x = {1.0f, 1.1f, 1.0f, 1.1f, 1.3f, 1.5f, 1.3f, 1.5f};
    std::vector<std::size_t> starts = {4};
    auto l = estimate_control_limits(std::span<const float>(x), starts);
    ASSERT_TRUE(l);
    // Ranges 0.1 x 3 and 0.2 x 3: the median 0.15; joined, one more 0.2.
    EXPECT_NEAR(l->sigma, 0.15 / 0.954, 1e-6);
    auto joined = estimate_control_limits(std::span<const float>(x), {});
    ASSERT_TRUE(joined);
    EXPECT_NEAR(joined->sigma, 0.2 / 0.954, 1e-6);
}

TEST(robust_limits, a_series_of_two_levels_sets_nothing_aside)
{
    // The median falls between the levels: every point is beyond the Phase-I limits.
    std::vector<double> x = {1.0, 1.1, 1.0, 1.1, 5.0, 5.1, 5.0, 5.1};
    auto l = estimate_control_limits(std::span<const double>(x), {});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->set_aside, 0u);
    EXPECT_NEAR(l->centre, 3.05, 1e-12);
    EXPECT_NEAR(l->sigma, 0.1 / 0.954, 1e-12);
    EXPECT_FALSE(set_aside(*l, 1e30));
}

TEST(robust_limits, a_zero_median_range_falls_back_to_the_mean_range_and_no_spread_gives_none)
{
    // Most consecutive values equal: median range 0, mean range 0.002 / 7.
    std::vector<double> x = {5.0, 5.0, 5.0, 5.001, 5.001, 5.001, 5.0, 5.0};
    auto l = estimate_control_limits(std::span<const double>(x), {});
    ASSERT_TRUE(l);
    EXPECT_NEAR(l->sigma, 0.002 / 7 / 1.128, 1e-9);
    EXPECT_EQ(l->set_aside, 0u);

    std::vector<double> flat(10, 3.3), one = {3.3};
    EXPECT_FALSE(estimate_control_limits(std::span<const double>(flat), {}));
    EXPECT_FALSE(estimate_control_limits(std::span<const double>(one), {}));
    EXPECT_FALSE(estimate_control_limits(std::span<const double>(), {}));
}

// The run rules' flags over a series with the given limits.
std::uint64_t flagged(const std::vector<float>& x, const control_limits& l, unsigned mask = rules_all)
{
    run_rules rules(l, mask);
    std::uint64_t n = 0;
    for (float v : x)
        n += rules.add(v) != 0;
    return n;
}

TEST(robust_limits, a_few_wild_readings_move_neither_the_limits_nor_the_flags)
{
    std::mt19937 gen(21);
    std::normal_distribution<double> noise(24.7, 0.027);
    std::vector<float> clean;
    for (int i = 0; i < 100000; ++i)
        clean.push_back(std::round(static_cast<float>(noise(gen)) * 1000) / 1000);
    std::vector<float> planted = clean;
    planted.insert(planted.begin() + 20000, 123457.0f);
    planted.insert(planted.begin() + 50000, 0.0f);
    planted.insert(planted.begin() + 80000, -1000000.0f);

    auto a = estimate_control_limits(std::span<const float>(clean), {});
    auto b = estimate_control_limits(std::span<const float>(planted), {});
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(b->centre, a->centre, 0.01 * std::fabs(a->centre));
    EXPECT_NEAR(b->sigma, a->sigma, 0.01 * a->sigma);
    EXPECT_NEAR(a->sigma, 0.027, 0.027 * 0.02);
    EXPECT_EQ(b->wild, 3u);
    EXPECT_EQ(a->wild, 0u);
    EXPECT_EQ(b->set_aside, a->set_aside + 3);
    std::uint64_t fa = flagged(clean, *a), fb = flagged(planted, *b);
    EXPECT_GT(fa, 300u);
    EXPECT_NEAR(static_cast<double>(fb), static_cast<double>(fa), 0.01 * static_cast<double>(fa));
}

TEST(run_rules, the_default_flags_at_most_half_a_percent_of_a_stable_normal_process)
{
    // Each rule on its own near its documented rate, the default within 0.5 %.
    for (double sd : {0.025, 0.6, 4.5}) {
        SCOPED_TRACE(sd);
        std::mt19937 gen(static_cast<unsigned>(sd * 1000));
        std::normal_distribution<double> noise(100, sd);
        std::vector<float> x;
        for (int i = 0; i < 50000; ++i)
            x.push_back(std::round(static_cast<float>(noise(gen)) * 1000) / 1000);
        auto l = estimate_control_limits(std::span<const float>(x), {});
        ASSERT_TRUE(l);
        EXPECT_FALSE(l->coarse);
        EXPECT_LE(flagged(x, *l, rules_default), 250u);
        for (std::size_t r = 0; r < rule_count; ++r) {
            double rate = static_cast<double>(flagged(x, *l, 1u << r)) / 50000;
            EXPECT_NEAR(rate, rule_false_alarms[r], 0.45 * rule_false_alarms[r]) << rule_names[r];
        }
    }
}

TEST(run_rules, readings_coarser_than_sigma_flag_no_tie)
{
    // Mostly 3.8, now and then 3.9: the median range is 0, sigma tiny.
    std::vector<float> x;
    for (int i = 0; i < 2000; ++i)
        x.push_back(i % 23 == 0 ? 3.9f : 3.8f);
    x.push_back(4.2f);
    auto l = estimate_control_limits(std::span<const float>(x), {});
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->coarse);
    EXPECT_NEAR(l->resolution, 0.1, 1e-9);
    EXPECT_LT(l->ucl, 3.9); // the plain 3 s would flag every 3.9
    run_rules rules(*l, rules_all);
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
        EXPECT_EQ(rules.add(x[i]) & rule_beyond_3s, 0u) << i;
    EXPECT_NE(rules.add(x.back()) & rule_beyond_3s, 0u);
    EXPECT_FALSE(wild_value(*l, 3.9));
}

TEST(robust_limits, ranges_join_the_first_tests_alone)
{
    // Device tests 10.0, 10.2, 10.4 with a retest of each right after it,
    // reading the same but for a step of 0.01: the retests' tiny ranges
    // left out, sigma is that of the devices.
    std::vector<double> x = {10.0, 10.01, 10.2, 10.21, 10.4, 10.41, 10.2, 10.21, 10.0, 10.01};
    std::vector<std::uint8_t> first = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
    auto l = estimate_control_limits(std::span<const double>(x), {}, first);
    ASSERT_TRUE(l);
    EXPECT_NEAR(l->sigma, 0.2 / 0.954, 1e-9);
    auto all = estimate_control_limits(std::span<const double>(x), {});
    ASSERT_TRUE(all);
    EXPECT_LT(all->sigma, 0.2 / 0.954);
}

TEST(run_rules, names_parse_to_a_mask)
{
    EXPECT_EQ(parse_rules("beyond_3s"), rule_beyond_3s);
    EXPECT_EQ(parse_rules("six_trend,two_of_three"), rule_six_trend | rule_two_of_three);
    EXPECT_EQ(parse_rules("all"), rules_all);
    EXPECT_FALSE(parse_rules(""));
    EXPECT_FALSE(parse_rules("beyond_3s,"));
    EXPECT_FALSE(parse_rules("beyond3s"));
}

TEST(thousandths_counts, medians_and_sums_hold_across_the_dense_span_and_the_far_readings)
{
    // The bulk, a dropout below, overloads and extremes far above and below.
    std::vector<double> x = {24.7, 24.701, 24.699, 0.0, 24.7, 123457.0, -1e30, 1e30, 24.702, 24.7, 5000.0};
    thousandths_counts c;
    for (double v : x)
        c.add(thousandths(v));
    std::vector<double> sorted = x;
    for (double& v : sorted)
        v = static_cast<double>(thousandths(v));
    EXPECT_EQ(c.total(), x.size());
    EXPECT_EQ(c.median(), median(sorted));
    std::vector<std::int64_t> order;
    c.each([&](std::int64_t k, std::uint64_t n) { order.insert(order.end(), n, k); });
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(order.size(), sorted.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(static_cast<double>(order[i]), sorted[i]) << i;
    c.add(thousandths(24.698));
    EXPECT_EQ(c.median(), 24700.0);
}

} // namespace

// The bands stand for the tests on a reading's value k / 1000: checked at
// every reading near each edge, at the far readings, and for limits that sit
// on a reading, between two, far out and infinite.
TEST(reading_band, each_band_agrees_with_its_test_on_the_value)
{
    struct limits_case {
        double centre, sigma, phase1_lcl, phase1_ucl;
        bool coarse;
    };
    const limits_case cases[] = {
        {24.7, 0.025, 24.625, 24.775, false},     // edges on readings
        {440.0125, 2.5031, 432.4, 447.60001, false},
        {-3.0004, 0.0001, -3.0007, -3.0001, true}, // coarse: the step widens the bands
        {0.0, 1e-7, -3e-7, 3e-7, false},          // no reading strictly inside
        {1e12, 12345.678, 1e12 - 37037.034, 1e12 + 37037.034, false},
        {5.0, 0.1, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), false},
    };
    for (const limits_case& lc : cases) {
        control_limits l;
        l.centre = lc.centre;
        l.sigma = lc.sigma;
        l.phase1_lcl = lc.phase1_lcl;
        l.phase1_ucl = lc.phase1_ucl;
        l.coarse = lc.coarse;
        l.resolution = 0.001;
        const double s3 = 3 * l.sigma + (l.coarse ? l.resolution : 0);
        const reading_band aside = set_aside_band(l), wild = wild_band(l), beyond = beyond_band(l.centre, s3);
        std::vector<std::int64_t> at = {-4'000'000'000'000'000'000, 4'000'000'000'000'000'000, 0};
        for (double edge : {l.phase1_lcl, l.phase1_ucl, l.centre - wild_sigmas * l.sigma - 0.001,
                            l.centre + wild_sigmas * l.sigma + 0.001, l.centre - s3, l.centre + s3})
            if (std::isfinite(edge))
                for (std::int64_t d = -3; d <= 3; ++d)
                    at.push_back(thousandths(edge) + d);
        for (std::int64_t k : at) {
            double x = static_cast<double>(k) / 1000;
            EXPECT_EQ(aside.outside(k), set_aside(l, x)) << k << " against " << lc.phase1_lcl << ".." << lc.phase1_ucl;
            EXPECT_EQ(wild.outside(k), wild_value(l, x)) << k << " centre " << lc.centre;
            EXPECT_EQ(beyond.outside(k), std::fabs(x - l.centre) > s3) << k << " centre " << lc.centre;
        }
    }
}
