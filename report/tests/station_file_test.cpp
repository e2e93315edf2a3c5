// m2-report on files written by the station's own data-file code: the header
// of a production run, then devices appended one by one (a retest, a value
// wide enough to widen its field), read back value for value.
#include "lib/datafile.h"
#include "lib/records.h"
#include "report/figures/summary.h"
#include "report/read/tests/station_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

// Has the station's own code write a header and 40 records, then checks that summarize recovers
// the same counts and item statistics. The station code works through the globals td and ts, which
// must be filled before save_spec and updated before each save_test_data. Expected values are kept
// as the file's three-decimal text would give them, so minimum and maximum can be compared
// exactly.
TEST(station_file, the_station_writer_is_read_back_value_for_value)
{
    station_text::scratch_dir dir;
    std::filesystem::path back = std::filesystem::current_path();
    std::filesystem::create_directory(dir.file("data"));
    // ts.datafile is a relative path, so the scratch directory must be current, with its data
    // folder in place, while the station code writes.
    std::filesystem::current_path(dir.file(""));

    const auto& table = station_text::prod_table();
    for (int i = 0; i < TEST_ITEMS; ++i)
        td[i] = {static_cast<int16_t>(table[i].number), table[i].desc, table[i].unit, 0, table[i].his, table[i].los, "", 1, 0};
    std::snprintf(ts.stestitem, sizeof ts.stestitem, "M2");
    std::snprintf(ts.stestmode, sizeof ts.stestmode, "PROD");
    std::snprintf(ts.datafile, sizeof ts.datafile, "data\\LINE1.dat");
    ts.tnum = TEST_ITEMS;
    ts.savemode = 1;
    save_spec();

    std::vector<std::vector<float>> written;
    std::uint64_t rounded_across = 0; // judged apart once printed with three decimals
    unsigned x = 7;
    for (unsigned n = 1; n <= 40; ++n) {
        ts.dnum = static_cast<uint16_t>(n == 21 ? 20 : n); // device 20 tested twice
        ts.result = 1;
        std::vector<float> v;
        for (int i = 0; i < TEST_ITEMS; ++i) {
            x = x * 1103515245u + 12345u;
            double span = table[i].his - table[i].los;
            // Draws from a tenth of the span below the low limit to a tenth above the high one, so
            // both verdicts occur: limits 20 and 50 give 17 to 53.
            float f = static_cast<float>(table[i].los + span * (static_cast<double>((x >> 8) & 0xFFFF) / 65535.0 * 1.2 - 0.1));
            if (n == 33 && i == 4)
                f = 1234.5625f; // widens its field
            td[i].data = f;
            if (f > td[i].his || !(f >= td[i].los))
                ts.result = 0;
            v.push_back(std::strtof(station_text::fmt("%.3f", static_cast<double>(f)).c_str(), nullptr));
        }
        save_test_data(td);
        bool printed_ok = true;
        for (int i = 0; i < TEST_ITEMS; ++i)
            printed_ok = printed_ok && v[i] <= td[i].his && v[i] >= td[i].los;
        // The verdict uses the full float, the file only three decimals. With a high limit of
        // 24.8, a value of 24.8003 is written NG but printed as 24.800, which passes; summarize
        // must count such a record as open.
        rounded_across += printed_ok != (ts.result == 1);
        written.push_back(v);
    }
    std::filesystem::current_path(back);

    std::vector<std::string> problems;
    summary_options opt;
    opt.on_problem = [&](const std::string&, const datafile_problem& p) { problems.push_back(p.message); };
    lot_summary lot = summarize({dir.file("data/LINE1.dat")}, opt);
    // The streamed message is evaluated only on failure, so problems[0] is not reached with an
    // empty list.
    EXPECT_TRUE(problems.empty()) << problems[0];
    const file_summary& f = lot.files[0];
    ASSERT_TRUE(f.read);
    EXPECT_EQ(f.records, 40u);
    // One fewer than the records, because the 21st reuses number 20 and number 21 is never
    // written.
    EXPECT_EQ(f.devices, 39u);
    EXPECT_EQ(f.retests, 1u);
    EXPECT_EQ(f.contradicted, 0u);
    EXPECT_EQ(f.open, rounded_across);
    ASSERT_EQ(f.items.size(), 6u);
    for (int i = 0; i < TEST_ITEMS; ++i) {
        double sum = 0;
        float lo = written[0][i], hi = written[0][i];
        for (const auto& v : written) {
            sum += v[i];
            lo = std::min(lo, v[i]);
            hi = std::max(hi, v[i]);
        }
        EXPECT_EQ(f.items[i].stats.n, 40u);
        EXPECT_NEAR(f.items[i].stats.mean(), sum / 40, 1e-9 * std::fabs(sum));
        EXPECT_EQ(f.items[i].stats.min, lo);
        EXPECT_EQ(f.items[i].stats.max, hi);
        EXPECT_EQ(f.items[i].key.his, table[i].his);
    }
}

} // namespace
