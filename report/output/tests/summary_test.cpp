// The summary against figures the tests work out on their own: item statistics
// and capability (a table of cases, split over files to check the merge),
// device counts and yields with retests, the failing-item ranking, and the
// verdict check on a file whose header contradicts its records.
#include "report/figures/summary.h"
#include "report/read/tests/station_text.h"
#include "report/output/tests/summary_print.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace station_text;

namespace {

// One row of the table. The limits are floats, and an infinite one means there is no limit on that
// side, which sends the row down the one-sided branch of the checks, or the branch without any
// index when both are infinite.
struct stats_case {
    const char* name;
    std::vector<double> values;
    float his, los;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure message instead of the bytes of the struct.
void PrintTo(const stats_case& c, std::ostream* os)
{
    *os << c.name;
}

class item_statistics : public ::testing::TestWithParam<stats_case> {};

// Works out every expected figure with a plain two-pass computation and compares it with what
// summarize() gets from the same values spread over two files, so an error in merging the files
// shows up as well as one in the formulas.
TEST_P(item_statistics, match_a_direct_computation)
{
    const stats_case& c = GetParam();
    // Work from the values as the file holds them: printed with three decimals.
    std::vector<double> x;
    std::uint64_t outside = 0;
    for (double v : c.values) {
        // The trip through float and text matters. Near 440 a float can be about 0.000015 away
        // from the double, while the mean below is allowed to be off by only about 0.0000004.
        float f = std::strtof(fmt("%.3f", static_cast<double>(static_cast<float>(v))).c_str(), nullptr);
        x.push_back(f);
        // A value equal to a limit is inside. In some_outside, 4.6 and 2.9 count while 4.5 and 3.0
        // do not, so two are expected. The negated form would also count a NaN as outside.
        if (!(f <= c.his && f >= c.los))
            ++outside;
    }
    long double sum = 0;
    for (double v : x)
        sum += v;
    long double mean = sum / x.size();
    // Deviations are taken from the finished mean. With values near 440 that differ by
    // thousandths, a sum of squares less n times the squared mean would lose most of its digits.
    long double ss = 0;
    for (double v : x)
        ss += (v - mean) * (v - mean);

    // Half the records in one file, half in another, and both files together.
    std::vector<item> items = {{1, "Test Value", "V", c.his, c.los}};
    scratch_dir dir;
    std::string a = header(items, "PROD", "A"), b = header(items, "PROD", "B");
    // Even indices go to a.dat and odd ones to b.dat. Device numbers run on from 1 across both
    // files, so no record is a retest. For one_value, b.dat is a header without records.
    for (std::size_t i = 0; i < c.values.size(); ++i) {
        bool ok = x[i] <= c.his && x[i] >= c.los;
        (i % 2 ? b : a) += record(static_cast<unsigned>(i + 1), {c.values[i]}, ok);
    }
    lot_summary lot = summarize({dir.write("a.dat", a), dir.write("b.dat", b)}, {});
    // The same item in two files has to merge into one entry, and the reference taken next needs
    // that entry to exist.
    ASSERT_EQ(lot.total.items.size(), 1u);
    const item_summary& it = lot.total.items[0];
    EXPECT_EQ(it.stats.n, x.size());
    EXPECT_EQ(it.outside, outside);
    EXPECT_NEAR(it.stats.mean(), static_cast<double>(mean), 1e-9 * std::fabs(static_cast<double>(mean)));
    // Minimum and maximum are picked from the values rather than computed, so they must match
    // exactly, without a tolerance.
    EXPECT_EQ(it.stats.min, *std::min_element(x.begin(), x.end()));
    EXPECT_EQ(it.stats.max, *std::max_element(x.begin(), x.end()));
    capability cap = capability_of(it.stats, it.key.his, it.key.los);
    // One value leaves n - 1 at zero, so neither a standard deviation nor an index may be
    // reported. The return keeps the code below from dividing by zero and from reading an empty
    // optional.
    if (x.size() < 2) {
        EXPECT_FALSE(it.stats.stdev());
        EXPECT_FALSE(cap.cpk);
        EXPECT_FALSE(cap.ppk);
        return;
    }
    double sd = std::sqrt(static_cast<double>(ss / (x.size() - 1)));
    ASSERT_TRUE(it.stats.stdev());
    // The absolute part of the tolerance is for no_spread, where sd is 0 and the relative part
    // vanishes.
    EXPECT_NEAR(*it.stats.stdev(), sd, 1e-7 * sd + 1e-12);
    // Moving ranges between consecutive records of each file: a holds the even, b the odd ones.
    double mr = 0;
    std::size_t ranges = 0;
    // Two places back is the previous record of the same file, and no range spans the two files.
    // In centred the ranges are 0.01, 0.01, 0.01 and 0.02, with a mean of 0.0125, which gives
    // 0.0111 after the division by 1.128.
    for (std::size_t i = 2; i < x.size(); ++i, ++ranges)
        mr += std::fabs(x[i] - x[i - 2]);
    // With fewer than three values there is no range at all. The zero then takes check() into its
    // branch without indices.
    double within = ranges ? mr / ranges / 1.128 : 0;
    double m = static_cast<double>(mean);
    // Compares one pair of indices with the sigma it should rest on: p needs both limits, pk at
    // least one. A failed ASSERT in here leaves only the lambda, so the second call still runs.
    auto check = [&](std::optional<double> p, std::optional<double> pk, double sigma) {
        // No spread means no index, not an infinite one: no_spread must come out empty for both
        // pairs.
        if (!(sigma > 0)) {
            EXPECT_FALSE(p);
            EXPECT_FALSE(pk);
            return;
        }
        bool high = std::isfinite(c.his), low = std::isfinite(c.los);
        if (!high && !low) {
            EXPECT_FALSE(p || pk);
            return;
        }
        // One-sided: Cpu or Cpl (Ppu, Ppl), and no Cp (Pp).
        double upper = (c.his - m) / (3 * sigma), lower = (m - c.los) / (3 * sigma);
        // The nearer limit decides. In mean_outside the mean is 51.625 against a high limit of 50,
        // so the expected index is negative, and the tolerance below therefore uses its absolute
        // value.
        double want_pk = high && low ? std::min(upper, lower) : high ? upper : lower;
        ASSERT_TRUE(pk);
        EXPECT_NEAR(*pk, want_pk, 1e-6 * std::fabs(want_pk) + 1e-9);
        EXPECT_EQ(cap.one_sided, !(high && low));
        if (!(high && low)) {
            EXPECT_FALSE(p);
            return;
        }
        double want_p = (c.his - c.los) / (6 * sigma);
        ASSERT_TRUE(p);
        EXPECT_NEAR(*p, want_p, 1e-6 * std::fabs(want_p));
    };
    EXPECT_EQ(cap.few, x.size() < 30);
    // The first pair is held against the standard deviation of all values, the second against the
    // moving ranges within each file.
    check(cap.pp, cap.ppk, sd);
    check(cap.cp, cap.cpk, within);
}

// The last argument turns the case name into part of the test name. GoogleTest needs these names
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, item_statistics,
    ::testing::Values(stats_case{"centred", {24.70, 24.71, 24.69, 24.72, 24.68, 24.70}, 24.8f, 24.6f},
                      stats_case{"near_high_limit", {24.78, 24.79, 24.77, 24.785, 24.795}, 24.8f, 24.6f},
                      stats_case{"near_low_limit", {3.05, 3.1, 3.02, 3.2, 3.01}, 4.5f, 3.0f},
                      stats_case{"large_value_small_spread", {440.125, 440.126, 440.124, 440.127, 440.123, 440.125}, 450.0f, 430.0f},
                      stats_case{"some_outside", {4.6, 4.4, 2.9, 3.5, 4.5, 3.0}, 4.5f, 3.0f},
                      stats_case{"mean_outside", {51, 52, 50.5, 53}, 50.0f, 20.0f},
                      stats_case{"one_value", {24.7}, 24.8f, 24.6f},
                      stats_case{"no_spread", {5, 5, 5, 5}, 6.0f, 4.0f},
                      stats_case{"no_high_limit", {3.05, 3.1, 3.02, 3.2, 3.01}, INFINITY, 3.0f},
                      stats_case{"no_low_limit", {24.78, 24.79, 24.77, 24.785, 24.795}, 24.8f, -INFINITY},
                      stats_case{"no_limits", {24.7, 24.71, 24.69}, INFINITY, -INFINITY}),
    [](const ::testing::TestParamInfo<stats_case>& i) { return std::string(i.param.name); });

TEST(summary, worked_example_has_one_device_failing_on_item_2)
{
    scratch_dir dir;
    lot_summary lot = summarize({dir.write("LINE1.dat", worked_example())}, {});
    const file_summary& f = lot.files[0];
    ASSERT_TRUE(f.read);
    EXPECT_EQ(f.records, 2u);
    EXPECT_EQ(f.devices, 2u);
    EXPECT_EQ(f.first_ok, 1u);
    EXPECT_EQ(f.final_ok, 1u);
    ASSERT_EQ(f.items.size(), 6u);
    // Only index 1, which is item 2, has failures. Tests and devices agree here because each
    // device was tested once.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(f.items[i].failed_tests, i == 1 ? 1u : 0u);
        EXPECT_EQ(f.items[i].failed_devices, i == 1 ? 1u : 0u);
    }
    EXPECT_EQ(f.contradicted, 0u);
    std::string text = print(lot);
    EXPECT_NE(text.find("final yield       50.0%"), std::string::npos) << text;
    // Checks each line's length in bytes. The loop ends because the text closes with a newline,
    // which puts start at text.size().
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        EXPECT_LE(end - start, 79u) << text.substr(start, end - start);
    }
}

TEST(summary, retests_and_yields_follow_each_device_first_and_last_record)
{
    const std::vector<double> pass = {24.7, 3.85, 8.2, 2.75, 440.1, 31.4};
    // In fail26 items 2 and 6 are both outside, so a single record counts against two items.
    std::vector<double> fail2 = pass, fail6 = pass, fail26 = pass;
    fail2[1] = 4.9;
    fail6[5] = 55;
    fail26[1] = 2.5;
    fail26[5] = 10;
    std::string text = header(prod_table(), "PROD", "Y") + record(1, fail2, false) + record(1, pass, true) +
                       record(2, pass, true) + record(3, fail2, false) + record(3, fail26, false) +
                       record(4, pass, true) + record(4, fail6, false) + record(5, fail2, false);
    scratch_dir dir;
    // The same text twice: devices are counted per file, so the total has ten devices although
    // only five numbers occur.
    lot_summary lot = summarize({dir.write("y.dat", text), dir.write("z.dat", text)}, {});
    const file_summary& f = lot.files[0];
    EXPECT_EQ(f.records, 8u);
    EXPECT_EQ(f.devices, 5u);
    EXPECT_EQ(f.retests, 3u);  // 1, 3 and 4
    EXPECT_EQ(f.first_ok, 2u); // 2 and 4
    EXPECT_EQ(f.final_ok, 2u); // 1 and 2
    // Counts records, not devices: one from device 1, two from device 3 and one from device 5.
    EXPECT_EQ(f.items[1].failed_tests, 4u);
    EXPECT_EQ(f.items[1].failed_devices, 2u); // 3 and 5 end failing item 2
    EXPECT_EQ(f.items[5].failed_tests, 2u);
    EXPECT_EQ(f.items[5].failed_devices, 2u); // 3 and 4
    EXPECT_EQ(lot.total.devices, 10u);
    EXPECT_EQ(lot.total.items[1].failed_tests, 8u);
    std::string out = print(lot);
    // The search starts at the heading because the same descriptions already stand in the tables
    // above it, in item order.
    std::size_t rank = out.find("failing items");
    ASSERT_NE(rank, std::string::npos);
    EXPECT_LT(out.find("2 Input Current", rank), out.find("6 Signal", rank)) << out;
}

TEST(summary, verdicts_that_contradict_the_header_are_listed_with_file_and_line)
{
    // A PROD header with a run added in QC mode: QC limits decided these verdicts.
    std::string text = header(prod_table(), "PROD", "MIX") +
                       record(1, {24.7, 3.85, 8.2, 2.75, 440.1, 31.4}, true) + // agrees
                       record(2, {24.9, 3.85, 8.2, 2.75, 440.1, 31.4}, true) + // QC passes 24.9, PROD does not
                       record(3, {24.7, 4.47, 8.2, 2.75, 440.1, 31.4}, false) + // QC fails 4.47, PROD passes
                       record(4, {24.8, 3.85, 8.2, 2.75, 440.1, 31.4}, false) + // 24.8004 rounds to the limit
                       record(5, {24.7, 3.85, 8.2, 2.75, 420, 31.4}, false);    // agrees
    scratch_dir dir;
    std::string path = dir.write("mix.dat", with_line_ends(text, "\r\n"));
    lot_summary lot = summarize({path}, {});
    const file_summary& f = lot.files[0];
    EXPECT_EQ(f.contradicted, 2u);
    ASSERT_EQ(f.contradicted_list.size(), 2u);
    EXPECT_EQ(f.contradicted_list[0].line, 14);
    EXPECT_EQ(f.contradicted_list[0].dnum, 2u);
    EXPECT_TRUE(f.contradicted_list[0].written_ok);
    EXPECT_NE(f.contradicted_list[0].detail.find("item 1 Supply Voltage 24.900 is above 24.800"), std::string::npos)
        << f.contradicted_list[0].detail;
    EXPECT_EQ(f.contradicted_list[1].line, 15);
    EXPECT_FALSE(f.contradicted_list[1].written_ok);
    EXPECT_EQ(f.open, 1u);
    ASSERT_EQ(f.open_list.size(), 1u);
    EXPECT_EQ(f.open_list[0].line, 16);
    std::string out = print(lot);
    EXPECT_NE(out.find(path + ":14: d=2 written OK"), std::string::npos) << out;
    EXPECT_NE(out.find(path + ":15: d=3 written NG"), std::string::npos) << out;
}

TEST(summary, a_value_one_digit_off_a_limit_is_a_contradiction_not_open)
{
    // The file's rounding can only hide a verdict for a value that prints equal
    // to a limit; 4.501 and 4.499 against 4.500 are decided by their digits.
    std::string text = header(prod_table(), "PROD", "EDGE") +
                       record(1, {24.7, 4.501, 8.2, 2.75, 440.1, 31.4}, true) +
                       record(2, {24.7, 4.499, 8.2, 2.75, 440.1, 31.4}, false) +
                       record(3, {24.7, 3.85, 11.001, 2.75, 440.1, 31.4}, true) +
                       record(4, {24.7, 3.85, 10.999, 2.75, 440.1, 31.4}, false) +
                       record(5, {24.7, 4.5, 8.2, 2.75, 440.1, 31.4}, false) +   // prints equal: open
                       record(6, {24.7, 3.85, 8.2, 2.75, 440.1, 20.0}, false);   // at the low limit: open
    scratch_dir dir;
    lot_summary lot = summarize({dir.write("edge.dat", text)}, {});
    const file_summary& f = lot.files[0];
    // Contradictions run both ways: 4.501 and 11.001 are above their limits but written OK, 4.499
    // and 10.999 are inside but written NG.
    EXPECT_EQ(f.contradicted, 4u);
    ASSERT_EQ(f.contradicted_list.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(f.contradicted_list[i].dnum, i + 1);
    EXPECT_EQ(f.open, 2u);
    ASSERT_EQ(f.open_list.size(), 2u);
    EXPECT_NE(f.open_list[0].detail.find("4.500 is at its high limit 4.500"), std::string::npos) << f.open_list[0].detail;
    EXPECT_NE(f.open_list[1].detail.find("20.000 is at its low limit 20.000"), std::string::npos) << f.open_list[1].detail;
}

TEST(summary, keeps_only_the_first_disagreements_for_listing)
{
    std::string text = header(prod_table(), "PROD", "MANY");
    for (unsigned d = 1; d <= 30; ++d)
        text += record(d, {30, 3.85, 8.2, 2.75, 440.1, 31.4}, true);
    scratch_dir dir;
    summary_options opt;
    // The limit shortens the list, not the count: 30 records disagree, 5 are kept, and the printed
    // remainder is 30 - 5 = 25.
    opt.keep = 5;
    lot_summary lot = summarize({dir.write("many.dat", text)}, opt);
    EXPECT_EQ(lot.files[0].contradicted, 30u);
    EXPECT_EQ(lot.files[0].contradicted_list.size(), 5u);
    EXPECT_NE(print(lot).find("... and 25 more"), std::string::npos);
}

TEST(summary, unreadable_files_are_named_and_the_rest_still_counts)
{
    scratch_dir dir;
    std::vector<std::string> seen;
    summary_options opt;
    // Takes seen by reference, so seen has to outlive the summarize() call. The good file reports
    // nothing, which leaves two entries in the order of the paths.
    opt.on_problem = [&](const std::string& path, const datafile_problem& p) { seen.push_back(problem_text(path, p)); };
    std::string good = dir.write("good.dat", worked_example());
    std::string nohead = dir.write("nohead.dat", "hello\r\n");
    std::string missing = dir.file("missing.dat");
    lot_summary lot = summarize({missing, nohead, good}, opt);
    // Files that cannot be read keep their place in lot.files, so an index there still matches the
    // list of paths passed in. The total below counts only files that were read.
    EXPECT_FALSE(lot.files[0].read);
    EXPECT_FALSE(lot.files[1].read);
    EXPECT_TRUE(lot.files[2].read);
    EXPECT_EQ(lot.total.files, 1u);
    EXPECT_EQ(lot.total.records, 2u);
    ASSERT_EQ(seen.size(), 2u);
    // rfind() with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(seen[0].rfind(missing + ": cannot open", 0), 0u) << seen[0];
    EXPECT_EQ(seen[1].rfind(nohead + ":1: no header", 0), 0u) << seen[1];
    std::string out = print(lot);
    EXPECT_NE(out.find("== " + missing + "\n  not read: cannot open"), std::string::npos) << out;
}

} // namespace
