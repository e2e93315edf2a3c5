// The three limit tables: what load_spec copies into td for each mode, field
// for field, and that any other device or mode loads nothing.
#include "m2/m2.h"
#include "tests/station_test.h"

#include <string>

namespace {

using SpecTest = StationTest;

// An expected record without data and bin, which expect_table requires to be 0 and "" in each
// loaded record.
struct row {
    int16_t testnum;
    const char* desc;
    const char* unit;
    float his, los, cal_mul, cal_sum;
};

// Ties a mode code to the function that fills its table, so that the same rows can check both the
// choice made by load_spec and the loader by itself.
struct table_case {
    uint16_t mode;
    void (*loader)(testdata*);
    row rows[TEST_ITEMS];
};

// The last two tables differ in one place: the first description ends in three blanks for MODE_SAM
// and in four for MODE_QC. Only that string tells whether the right one of the two was loaded, so
// keep the blanks exact.
const table_case table_cases[] = {
    {MODE_PROD,
     spec_m2_prod,
     {{1, "Supply Voltage    ", " V ", 24.8f, 24.6f, 1, 0},
      {2, "Input Current     ", "mA", 4.5f, 3, 1000, -0.11f},
      {3, "DC Voltage        ", " V ", 11, 6, 1, -0.35f},
      {4, "DC Voltage        ", " V ", 3.3f, 2.3f, 1, -0.2f},
      {5, "Osc Frequency     ", "MHZ", 450, 430, 1e-06f, 2.6f},
      {6, "Signal            ", "mV", 50, 20, 1000, 6.45f}}},
    {MODE_QC,
     spec_m2_qc,
     {{1, "Supply Voltage    ", " V ", 25, 24.4f, 1, 0},
      {2, "Input Current     ", "mA", 4.45f, 3.05f, 1000, 0},
      {3, "DC Voltage        ", " V ", 10.7f, 6.3f, 1, 0},
      {4, "DC Voltage        ", " V ", 3.2f, 2.4f, 1, 0.24f},
      {5, "Osc Frequency     ", "MHZ", 447, 433, 1e-06f, -1},
      {6, "Signal            ", "mV", 47, 22, 1000, 7.4f}}},
    {MODE_SAM,
     spec_m2_sam,
     {{1, "Supply Voltage   ", " V ", 25, 24.4f, 1, 0},
      {2, "Input Current     ", "mA", 4.45f, 3.05f, 1000, 0},
      {3, "DC Voltage        ", " V ", 10.7f, 6.3f, 1, 0},
      {4, "DC Voltage        ", " V ", 3.2f, 2.4f, 1, 0.24f},
      {5, "Osc Frequency     ", "MHZ", 447, 433, 1e-06f, -1},
      {6, "Signal            ", "mV", 47, 22, 1000, 7.4f}}},
};

// Taking the rows as a reference to an array keeps their count in the type, so a table of another
// length does not compile.
void expect_table(const testdata* loaded, const row (&rows)[TEST_ITEMS])
{
    for (int i = 0; i < TEST_ITEMS; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const testdata& r = loaded[i];
        EXPECT_EQ(r.testnum, rows[i].testnum);
        EXPECT_STREQ(r.desc, rows[i].desc);
        EXPECT_STREQ(r.unit, rows[i].unit);
        EXPECT_EQ(r.data, 0.0f);
        // Limits and calibration are compared exactly, since both sides come from the same decimal
        // constants rounded to float.
        EXPECT_EQ(r.his, rows[i].his);
        EXPECT_EQ(r.los, rows[i].los);
        ASSERT_NE(r.bin, nullptr);
        EXPECT_STREQ(r.bin, "");
        EXPECT_EQ(r.cal_mul, rows[i].cal_mul);
        EXPECT_EQ(r.cal_sum, rows[i].cal_sum);
    }
}

TEST_F(SpecTest, LoadSpecCopiesTheTableOfTheChosenMode)
{
    for (const table_case& c : table_cases) {
        SCOPED_TRACE(c.mode);
        reset_globals();
        ts.itestitem = DEVICE_M2;
        ts.itestmode = c.mode;
        load_spec(td);
        expect_table(td, c.rows);

        // Calling the loader directly separates the causes: if only the check on td fails, the
        // choice of table is wrong, not its contents.
        testdata direct[TEST_ITEMS] = {};
        c.loader(direct);
        expect_table(direct, c.rows);
    }
}

TEST_F(SpecTest, OtherCodesLoadNothing)
{
    // Either code alone is not enough: a known device with an unknown mode and an unknown device
    // with a known mode must both load nothing.
    const struct {
        uint16_t item, mode;
    } others[] = {{DEVICE_M2, 0}, {DEVICE_M2, 204}, {0, MODE_PROD}, {102, MODE_QC}};
    for (const auto& o : others) {
        SCOPED_TRACE(std::to_string(o.item) + "/" + std::to_string(o.mode));
        // The filler matches no table: item numbers there run from 1 to 6, data is 0 and bin is
        // empty. Even a partial load would therefore change one of the fields checked below.
        for (testdata& r : td)
            r = testdata{9, "x", "y", 7, 8, 9, "NG", 2, 3};
        ts.itestitem = o.item;
        ts.itestmode = o.mode;
        load_spec(td);
        for (const testdata& r : td) {
            EXPECT_EQ(r.testnum, 9);
            EXPECT_EQ(r.data, 7);
            EXPECT_STREQ(r.bin, "NG");
        }
    }
}

} // namespace
