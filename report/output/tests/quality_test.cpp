// Runs, control-chart rules, false fails and the Pareto on small files made
// for each case, against figures the tests work out on their own: device
// counts per run (an Add run, a wrap, an operator's step down), the run rules
// on a planted shift, trend and outlier, and the devices that failed and then
// passed.
#include "report/figures/summary.h"
#include "report/read/tests/station_text.h"
#include "report/output/tests/summary_print.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

using namespace station_text;

namespace {

// Line of the first record after a header built by station_text::header.
long first_record_line(const std::string& head)
{
    return static_cast<long>(std::count(head.begin(), head.end(), '\n')) + 2;
}

const std::vector<double> pass = {24.7, 3.85, 8.2, 2.75, 440.1, 31.4};

struct runs_case {
    const char* name;
    std::vector<unsigned> dnums;
    std::uint64_t runs, devices, retests;         // per run
    std::uint64_t file_devices, file_retests;     // by number over the file
    std::vector<std::size_t> starts;              // records that start a run after the first
    std::vector<run_kind> kinds;
};

void PrintTo(const runs_case& c, std::ostream* os)
{
    *os << c.name;
}

class runs : public ::testing::TestWithParam<runs_case> {};

TEST_P(runs, devices_are_counted_per_run_or_over_the_file)
{
    const runs_case& c = GetParam();
    std::string head = header(prod_table(), "PROD", "RUNS"), text = head;
    for (unsigned d : c.dnums)
        text += record(d, pass, true);
    scratch_dir dir;
    std::string path = dir.write("runs.dat", text);
    for (bool by_run : {true, false}) {
        summary_options opt;
        opt.by_run = by_run;
        std::vector<std::uint64_t> record_runs;
        opt.on_record = [&](const record_view& v) { record_runs.push_back(v.run); };
        lot_summary lot = summarize({path}, opt);
        const file_summary& f = lot.files[0];
        SCOPED_TRACE(by_run ? "per run" : "over the file");
        EXPECT_EQ(f.runs, by_run ? c.runs : 1u);
        EXPECT_EQ(f.devices, by_run ? c.devices : c.file_devices);
        EXPECT_EQ(f.retests, by_run ? c.retests : c.file_retests);
        ASSERT_EQ(record_runs.size(), c.dnums.size());
        EXPECT_EQ(record_runs.back(), f.runs);
        if (!by_run)
            continue;
        ASSERT_EQ(f.run_list.size(), c.starts.size() + 1);
        EXPECT_EQ(f.run_list[0].line, first_record_line(head));
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            EXPECT_EQ(f.run_list[i + 1].line, first_record_line(head) + static_cast<long>(c.starts[i]));
            EXPECT_EQ(f.run_list[i + 1].kind, c.kinds[i]);
            EXPECT_EQ(f.run_list[i + 1].dnum, c.dnums[c.starts[i]]);
            EXPECT_EQ(f.run_list[i + 1].before, c.dnums[c.starts[i] - 1]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, runs,
    ::testing::Values(
        // Add: the second run's numbers 1-3 are other devices, its 3 tested twice.
        runs_case{"add_run", {1, 2, 3, 4, 5, 1, 2, 3, 3}, 2, 8, 1, 5, 3, {5}, {run_kind::restart}},
        // 2 then 1 is the operator stepping down one number to test 1 again.
        runs_case{"one_step_down_is_a_retest", {1, 2, 1, 3}, 1, 3, 1, 3, 1, {}, {}},
        runs_case{"restart_at_0", {0, 1, 2, 3, 0, 1}, 2, 6, 0, 4, 2, {4}, {run_kind::restart}},
        runs_case{"wrap", {65533, 65534, 65535, 0, 1, 2}, 2, 6, 0, 6, 0, {3}, {run_kind::wrap}},
        runs_case{"wrap_then_add", {65535, 0, 1, 2, 3, 1, 2}, 3, 7, 0, 5, 2, {1, 5}, {run_kind::wrap, run_kind::restart}}),
    [](const ::testing::TestParamInfo<runs_case>& i) { return std::string(i.param.name); });

TEST(runs, a_further_header_starts_a_run_and_the_text_names_the_rule)
{
    std::string a = header(prod_table(), "PROD", "J") + record(5, pass, true) + record(6, pass, true);
    std::string b = header(qc_table(), "QC", "J") + record(5, pass, true) + record(6, pass, true);
    scratch_dir dir;
    lot_summary lot = summarize({dir.write("j.dat", a + "\n" + b)}, {});
    EXPECT_EQ(lot.files[0].runs, 2u);
    EXPECT_EQ(lot.files[0].devices, 4u);
    EXPECT_EQ(lot.files[0].retests, 0u);
    std::string out = print(lot);
    EXPECT_NE(out.find("devices are counted per run"), std::string::npos) << out;
    EXPECT_NE(out.find("4 devices in 2 runs"), std::string::npos) << out;
    summary_options old;
    old.by_run = false;
    EXPECT_NE(print(summarize({dir.file("j.dat")}, old)).find("known by number over the whole file"), std::string::npos);
}

// The run rules written out window by window, apart from the summary's state machine.
std::map<std::size_t, unsigned> rules_by_window(const std::vector<double>& x, double c, double s)
{
    std::map<std::size_t, unsigned> hits;
    for (std::size_t i = 0; i < x.size(); ++i) {
        unsigned h = 0;
        if (std::fabs(x[i] - c) > 3 * s)
            h |= rule_beyond_3s;
        if (i >= 8) {
            bool above = true, below = true;
            for (std::size_t j = i - 8; j <= i; ++j) {
                above = above && x[j] > c;
                below = below && x[j] < c;
            }
            if (above || below)
                h |= rule_nine_one_side;
        }
        if (i >= 5) {
            bool up = true, down = true;
            for (std::size_t j = i - 4; j <= i; ++j) {
                up = up && x[j] > x[j - 1];
                down = down && x[j] < x[j - 1];
            }
            if (up || down)
                h |= rule_six_trend;
        }
        for (int side : {1, -1}) {
            auto beyond = [&](std::size_t j) { return side * (x[j] - c) > 2 * s; };
            int n = 0;
            for (std::size_t j = i >= 2 ? i - 2 : 0; j <= i; ++j)
                n += beyond(j);
            if (beyond(i) && n >= 2)
                h |= rule_two_of_three;
        }
        if (h)
            hits[i] = h;
    }
    return hits;
}

TEST(control_chart, planted_shift_trend_and_outlier_are_flagged_where_they_are)
{
    std::vector<double> x;
    auto alternate = [&](int n) {
        for (int i = 0; i < n; ++i)
            x.push_back(i % 2 ? 10.1 : 9.9);
    };
    alternate(31); // ends below the centre
    std::size_t shift_end = x.size() + 8; // 9 points above the centre
    for (int i = 0; i < 9; ++i)
        x.push_back(10.15);
    alternate(20);
    std::size_t trend_end = x.size() + 5; // 6 points rising
    for (int i = 0; i < 6; ++i)
        x.push_back(9.8 + 0.05 * i);
    alternate(20);
    std::size_t outlier = x.size();
    x.push_back(11.0);
    alternate(20);

    // Centre and sigma within from the values as the file holds them, three
    // decimals: the median and median range set the outlier aside, and the
    // mean and median range of the rest give the limits.
    for (double& v : x)
        v = std::round(v * 1000) / 1000;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::vector<double> r0;
    for (std::size_t i = 1; i < x.size(); ++i)
        r0.push_back(std::fabs(x[i] - x[i - 1]));
    double c0 = median(x), s0 = median(r0) / 0.954;
    double sum = 0;
    std::size_t kept = 0;
    std::vector<double> r;
    for (std::size_t i = 0; i < x.size(); ++i) {
        bool keep = std::fabs(x[i] - c0) <= 3 * s0;
        ASSERT_EQ(keep, i != outlier);
        sum += keep ? x[i] : 0;
        kept += keep;
        if (keep && i && std::fabs(x[i - 1] - c0) <= 3 * s0)
            r.push_back(std::fabs(x[i] - x[i - 1]));
    }
    double centre = sum / static_cast<double>(kept);
    double sigma = median(r) / 0.954;
    std::map<std::size_t, unsigned> want = rules_by_window(x, centre, sigma);
    ASSERT_TRUE(want.count(shift_end) && (want[shift_end] & rule_nine_one_side));
    ASSERT_FALSE(want.count(shift_end - 1) && (want[shift_end - 1] & rule_nine_one_side));
    ASSERT_TRUE(want.count(trend_end) && (want[trend_end] & rule_six_trend));
    ASSERT_TRUE(want.count(outlier) && (want[outlier] & rule_beyond_3s));

    std::vector<item> items = {{1, "Test Value", "V", 12.0f, 8.0f}};
    std::string head = header(items, "PROD", "SPC"), text = head;
    for (std::size_t i = 0; i < x.size(); ++i)
        text += record(static_cast<unsigned>(i + 1), {x[i]}, true);
    scratch_dir dir;
    summary_options opt;
    opt.keep = 1000;
    opt.rules = rules_all;
    lot_summary lot = summarize({dir.write("spc.dat", text)}, opt);
    ASSERT_EQ(lot.control.size(), 1u);
    const item_control& c = lot.control[0];
    ASSERT_TRUE(c.limits);
    EXPECT_NEAR(c.limits->centre, centre, 1e-9);
    EXPECT_NEAR(c.limits->sigma, sigma, 1e-9);
    EXPECT_NEAR(c.limits->ucl, centre + 3 * sigma, 1e-9);
    EXPECT_NEAR(c.limits->mr_ucl, 3.865 * 0.954 * sigma, 1e-9);
    EXPECT_EQ(c.limits->set_aside, 1u);
    std::map<std::size_t, unsigned> got;
    for (const rule_signal& s : c.signals)
        got[static_cast<std::size_t>(s.line - first_record_line(head))] = s.rules;
    EXPECT_EQ(got, want);
    EXPECT_EQ(c.flagged, want.size());

    std::string out = print(lot);
    std::string where = dir.file("spc.dat") + ":" + std::to_string(first_record_line(head) + static_cast<long>(outlier));
    EXPECT_NE(out.find(where + ": d=" + std::to_string(outlier + 1) + " 11.000: beyond 3 s"), std::string::npos) << out;
}

// The summary's limits, which take the moving ranges from counts made while
// reading and then take back those with a set-aside end, against the
// estimate over the same values in one list: an item listed twice in a
// header, two headers, retests, non-finite values and set-aside readings at
// a header's first and last record, side by side, beside a retest and across
// the blocks the values are kept in.
TEST(control_chart, limits_from_counts_agree_with_the_estimate_over_the_same_values)
{
    struct planted {
        int records;
        std::set<int> aside, retest, not_finite;
    };
    // Few records, whose moving ranges all differ, so that one range taken
    // back wrongly moves the median; and enough to cross the blocks.
    const planted cases[] = {{30, {0, 1, 7, 8, 9, 14, 20, 29}, {9, 15, 21}, {13, 22}},
                             {40000, {0, 1, 2, 500, 501, 999, 1000, 32767, 32768, 32769, 39999}, {1000, 2000, 32768},
                              {1500, 32766, 2001}}};
    std::vector<item> items = {{1, "Twice", "V", 12.0f, 8.0f}, {1, "Twice", "V", 12.0f, 8.0f}, {2, "Once", "V", 12.0f, 8.0f}};
    std::mt19937 gen(77);
    std::normal_distribution<double> z(10.0, 0.1);
    for (const planted& c : cases) {
        SCOPED_TRACE(c.records);
        std::string text;
        // Per header and place of item 1 in it: the values and whether each is a first test.
        std::vector<std::vector<float>> chains;
        std::vector<std::vector<std::uint8_t>> firsts;
        for (int h = 0; h < 2; ++h) {
            text += header(items, "PROD", "KEPT");
            chains.resize(chains.size() + 2);
            firsts.resize(firsts.size() + 2);
            unsigned dnum = 0;
            for (int r = 0; r < c.records; ++r) {
                bool again = c.retest.count(r) > 0;
                dnum += again ? 0 : 1;
                std::vector<double> v = {z(gen), z(gen), z(gen)};
                if (c.aside.count(r))
                    v[0] = v[1] = r % 3 ? 10.9 + 0.01 * r / c.records : 9.05;
                if (c.not_finite.count(r))
                    v[r % 2] = std::numeric_limits<double>::quiet_NaN();
                text += record(dnum, v, true);
                for (int p = 0; p < 2; ++p) {
                    float f = 0;
                    ASSERT_TRUE(parse_float(fmt("%.3f", static_cast<double>(static_cast<float>(v[p]))), f));
                    if (!std::isfinite(f))
                        continue;
                    chains[chains.size() - 2 + p].push_back(f);
                    firsts[firsts.size() - 2 + p].push_back(!again);
                }
            }
            text += "\n";
        }
        std::vector<float> values;
        std::vector<std::uint8_t> in_ranges;
        std::vector<std::size_t> starts;
        for (std::size_t k = 0; k < chains.size(); ++k) {
            if (k)
                starts.push_back(values.size());
            values.insert(values.end(), chains[k].begin(), chains[k].end());
            in_ranges.insert(in_ranges.end(), firsts[k].begin(), firsts[k].end());
        }
        std::optional<control_limits> want = estimate_control_limits(values, starts, in_ranges);
        ASSERT_TRUE(want);
        ASSERT_GE(want->set_aside, 2 * c.aside.size());
        scratch_dir dir;
        lot_summary lot = summarize({dir.write("kept.dat", text)}, summary_options{});
        ASSERT_EQ(lot.control.size(), 2u);
        const std::optional<control_limits>& got = lot.control[0].limits;
        ASSERT_TRUE(got);
        EXPECT_EQ(got->centre, want->centre);
        EXPECT_EQ(got->sigma, want->sigma);
        EXPECT_EQ(got->set_aside, want->set_aside);
        EXPECT_EQ(got->phase1_lcl, want->phase1_lcl);
        EXPECT_EQ(got->wild, want->wild);
    }
}

// A line's file of 100,000 good records, and the same with three overload
// readings that the station wrote in between: the limits, the flags and the
// capability's wild count come out as the clean file's, and the text lists
// the three as set aside.
TEST(control_chart, three_overload_readings_among_100000_move_neither_limits_nor_flags)
{
    std::mt19937 gen(2127);
    std::normal_distribution<double> volts(24.7, 0.027), amps(3.85, 0.12);
    std::string head = header(prod_table(), "PROD", "WILD"), clean = head, planted = head;
    std::vector<double> v = pass;
    long planted_line = first_record_line(head) - 1; // of the last record added
    std::vector<long> overload_lines;
    for (int i = 0; i < 100000; ++i) {
        v[0] = volts(gen);
        v[1] = amps(gen);
        std::string r = record(static_cast<unsigned>(i % 60000 + 1), v, true);
        clean += r;
        planted += r;
        ++planted_line;
        if (i == 20000 || i == 50000 || i == 80000) {
            std::vector<double> bad = pass;
            bad[0] = i == 50000 ? 0.0 : 123457.0;
            bad[1] = i == 80000 ? -1000000.0 : 3.85;
            planted += record(static_cast<unsigned>(i % 60000 + 1), bad, false);
            overload_lines.push_back(++planted_line);
        }
    }
    scratch_dir dir;
    summary_options opt;
    opt.keep = 5;
    opt.rules = rules_all;
    lot_summary a = summarize({dir.write("clean.dat", clean)}, opt);
    lot_summary b = summarize({dir.write("planted.dat", planted)}, opt);
    for (std::size_t item : {0u, 1u}) {
        SCOPED_TRACE(item);
        const item_control &ca = a.control.at(item), &cb = b.control.at(item);
        ASSERT_TRUE(ca.limits && cb.limits);
        EXPECT_NEAR(cb.limits->centre, ca.limits->centre, 0.01 * std::fabs(ca.limits->centre));
        EXPECT_NEAR(cb.limits->sigma, ca.limits->sigma, 0.01 * ca.limits->sigma);
        EXPECT_GT(ca.flagged, 200u);
        EXPECT_NEAR(static_cast<double>(cb.flagged), static_cast<double>(ca.flagged), 0.01 * static_cast<double>(ca.flagged));
        EXPECT_EQ(cb.limits->set_aside, ca.limits->set_aside + (item == 0 ? 3 : 1));
        EXPECT_EQ(b.total.items[item].wild, item == 0 ? 3u : 1u);
        EXPECT_EQ(a.total.items[item].wild, 0u);
    }
    EXPECT_NEAR(a.control[0].limits->sigma, 0.027, 0.027 * 0.03);
    std::string out = print(b);
    std::string where = dir.file("planted.dat") + ":";
    EXPECT_NE(out.find(where + std::to_string(overload_lines[0]) + ": d=20001 123457.000: wild"), std::string::npos) << out;
    EXPECT_NE(out.find(where + std::to_string(overload_lines[1]) + ": d=50001 0.000: wild"), std::string::npos) << out;
    EXPECT_NE(out.find(where + std::to_string(overload_lines[2]) + ": d=20001 -1000000.000: wild"), std::string::npos) << out;
}

TEST(false_fails, devices_failed_then_passed_per_item_and_the_pareto)
{
    std::vector<double> f2 = pass, f6 = pass;
    f2[1] = 4.9;
    f6[5] = 55;
    std::string text = header(prod_table(), "PROD", "FF") +
                       record(1, f2, false) + record(1, pass, true) +                         // false fail: 2
                       record(2, f6, false) + record(2, f2, false) + record(2, pass, true) +  // false fail: 2 and 6
                       record(3, f2, false) +                                                 // failed
                       record(4, pass, true) + record(4, f6, false) +                         // failed after a pass
                       record(5, f2, false) + record(5, pass, true) + record(5, f6, false);   // false fail: 2
    scratch_dir dir;
    lot_summary lot = summarize({dir.write("ff.dat", text)}, {});
    const file_summary& f = lot.files[0];
    EXPECT_EQ(f.false_fails, 3u);
    EXPECT_EQ(f.items[1].false_fails, 3u);
    EXPECT_EQ(f.items[5].false_fails, 1u);
    EXPECT_EQ(f.items[1].devices_failed, 4u); // 1, 2, 3, 5
    EXPECT_EQ(f.items[5].devices_failed, 3u); // 2, 4, 5
    EXPECT_EQ(f.items[1].failed_devices, 1u); // 3 at its last test
    EXPECT_EQ(f.items[5].failed_devices, 2u); // 4 and 5
    std::vector<const item_summary*> p = pareto(f.items);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]->key.number, 2);
    EXPECT_EQ(p[1]->key.number, 6);
    std::string out = print(lot);
    EXPECT_NE(out.find("false fails: 3 devices failed and then passed on retest"), std::string::npos) << out;
    EXPECT_NE(out.find("       4   57.1%      4      1"), std::string::npos) << out; // 4 of 7
    EXPECT_NE(out.find("       3  100.0%      3      2"), std::string::npos) << out;
}

TEST(false_fails, a_number_failed_in_one_run_and_passed_in_the_next_is_two_devices)
{
    std::vector<double> f2 = pass;
    f2[1] = 4.9;
    std::string text = header(prod_table(), "PROD", "FF") + record(1, f2, false) + record(2, pass, true) +
                       record(3, pass, true) + record(1, pass, true);
    scratch_dir dir;
    std::string path = dir.write("ff.dat", text);
    EXPECT_EQ(summarize({path}, {}).files[0].false_fails, 0u);
    summary_options old;
    old.by_run = false;
    EXPECT_EQ(summarize({path}, old).files[0].false_fails, 1u);
}

bool valid_utf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

TEST(summary_text, two_limit_tables_tell_their_rows_apart_and_names_are_cut_at_a_character)
{
    std::vector<double> f2 = pass;
    f2[1] = 4.48; // fails QC (4.45), passes PROD (4.5)
    std::vector<double> f2b = pass;
    f2b[1] = 4.9;
    std::vector<item> wide = prod_table();
    const std::string letters = "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC"; // six two-byte letters
    const std::string desc = letters + letters + letters;                                   // eighteen
    wide[5].desc = desc.c_str();
    std::vector<double> f6 = pass;
    f6[5] = 55;
    std::string text = header(wide, "PROD", "TWO") + record(1, f2b, false) + record(2, f6, false) + "\n" +
                       header(qc_table(), "QC", "TWO") + record(1, f2, false);
    scratch_dir dir;
    std::string out = print(summarize({dir.write("two.dat", text)}, {}));
    EXPECT_TRUE(valid_utf8(out));
    EXPECT_NE(out.find("     2 Input Current       3.000     4.500"), std::string::npos) << out;
    EXPECT_NE(out.find("     2 Input Current       3.050     4.450"), std::string::npos) << out;
    // Eighteen letters are cut to the fifteen columns, in whole characters.
    EXPECT_NE(out.find("     6 " + desc.substr(0, 30) + "    20.000    50.000"), std::string::npos) << out;
}

} // namespace
