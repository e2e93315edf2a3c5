// Judging one reading: calibration rounded once to single precision, the
// inclusive limits, the verdict texts, the device verdict only ever cleared,
// and the item's row drawn with every field.
#include "lib/display.h"
#include "m2/m2.h"
#include "tests/station_test.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Each test fills td, calls test_judge with a clear flag, a 1-based item number and a raw reading,
// then checks three results: the value and mark in td, the device verdict in ts.result, and the
// row on the screen. Item n is record n - 1 and is drawn on row n + 4.
class JudgeTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        // test_judge can clear the verdict but does not set it, so a pass shows only if the
        // verdict starts at 1.
        ts.result = 1;
        screen(1);
        clrscr();
    }

    // Item 1 with the given limits and calibration.
    static void set_item(float his, float los, float cal_mul, float cal_sum)
    {
        // data starts at 0 and bin at the empty string, so a value or a mark found later was
        // stored by test_judge; a pass stores two blanks, not "".
        td[0] = testdata{1, "Supply Voltage    ", " V ", 0, his, los, "", cal_mul, cal_sum};
    }
};

constexpr float inf = std::numeric_limits<float>::infinity();

struct judge_case {
    const char* name;
    float his, los, cal_mul, cal_sum, reading;
    float data;       // the stored value expected
    bool passed;
};

// Expected values are worked out in double and cast to float once, as in 1000 * 0.00385 - 0.11 =
// 3.74 mA. With the high limit 1 below the low limit 2 no reading can pass: 1.5 is above the one
// and below the other. 1e38 * 1000 is beyond the float range, so the stored value is infinite.
const judge_case judge_cases[] = {
    {"at the high limit", 24.8f, 24.6f, 1, 0, 24.8f, 24.8f, true},
    {"at the low limit", 24.8f, 24.6f, 1, 0, 24.6f, 24.6f, true},
    {"just above the high limit", 24.8f, 24.6f, 1, 0, std::nextafter(24.8f, inf), std::nextafter(24.8f, inf), false},
    {"just below the low limit", 24.8f, 24.6f, 1, 0, std::nextafter(24.6f, 0.f), std::nextafter(24.6f, 0.f), false},
    {"inside", 24.8f, 24.6f, 1, 0, 24.7f, 24.7f, true},
    {"unit calibration keeps the reading exactly", 1e9f, -1e9f, 1, 0, 0.1f, 0.1f, true},
    {"high limit below low limit, between", 1, 2, 1, 0, 1.5f, 1.5f, false},
    {"high limit below low limit, at high", 1, 2, 1, 0, 1, 1, false},
    {"high limit below low limit, at low", 1, 2, 1, 0, 2, 2, false},
    {"amperes to milliamperes", 4.5f, 3, 1000, -0.11f, 0.00385f,
     static_cast<float>(1000.0 * double(0.00385f) - double(0.11f)), true},
    {"production frequency", 450, 430, 1e-06f, 2.6f, 440000000.f,
     static_cast<float>(double(1e-06f) * 440000000.0 + double(2.6f)), true},
    {"QC frequency", 447, 433, 1e-06f, -1, 440000000.f, static_cast<float>(double(1e-06f) * 440000000.0 - 1), true},
    {"over range becomes +inf", 4.5f, 3, 1000, 0, 1e38f, inf, false},
    {"negative over range becomes -inf", 4.5f, 3, 1000, 0, -1e38f, -inf, false},
};

TEST_F(JudgeTest, StoresTheCalibratedValueAndJudgesWithInclusiveLimits)
{
    for (const judge_case& c : judge_cases) {
        SCOPED_TRACE(c.name);
        set_item(c.his, c.los, c.cal_mul, c.cal_sum);
        // A failing case leaves 0 behind, which would make the next passing case look failed.
        ts.result = 1;
        test_judge(0, 1, c.reading);
        // The comparison is exact, so a calibration that differs in the last bit fails here even
        // if the verdict is right.
        EXPECT_EQ(td[0].data, c.data);
        EXPECT_STREQ(td[0].bin, c.passed ? "  " : "NG");
        EXPECT_EQ(ts.result, c.passed ? 1 : 0);
    }
}

TEST_F(JudgeTest, FrequencyOfTheWorkedExampleShowsAsMegahertz)
{
    // 440000000 * 1e-06 + 2.6 = 442.6, drawn with three decimals in a field of eight.
    set_item(450, 430, 1e-06f, 2.6f);
    test_judge(0, 1, 440000000.f);
    EXPECT_EQ(screen_text(38, 45, 5), " 442.600");
}

TEST_F(JudgeTest, CalibrationIsRoundedOnceNotAfterTheProduct)
{
    const float reading = 0.00300389971f;
    const float once = static_cast<float>(1000.0 * double(reading) + double(-0.11f));
    // volatile makes each step a stored float, so the compiler cannot keep extra precision or fuse
    // the two operations into one.
    volatile float product = 1000.f * reading; // single-precision steps
    volatile float twice = product + -0.11f;
    ASSERT_GT(twice, once) << "the reading must tell the two roundings apart";

    // The high limit is the singly rounded value itself. Rounding after the product as well gives
    // a larger value, which would be over the limit and marked NG.
    set_item(once, 0, 1000, -0.11f);
    test_judge(0, 1, reading);
    EXPECT_EQ(td[0].data, once);
    EXPECT_STREQ(td[0].bin, "  ");
    EXPECT_EQ(ts.result, 1);
}

TEST_F(JudgeTest, NanFailsAndOverRangeIsDrawnAsInfinity)
{
    set_item(4.5f, 3, 1000, 0);
    // Comparisons with NaN are false, so a judge that only looked for "above high" or "below low"
    // would let it pass.
    test_judge(0, 1, std::numeric_limits<float>::quiet_NaN());
    // NaN is unequal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(td[0].data));
    EXPECT_STREQ(td[0].bin, "NG");
    EXPECT_EQ(ts.result, 0);
    expect_span(68, 5, "    NG", 23);

    test_judge(0, 1, 1e38f);
    EXPECT_EQ(screen_text(38, 45, 5), "     inf");
    test_judge(0, 1, -1e38f);
    EXPECT_EQ(screen_text(38, 45, 5), "    -inf");
    expect_span(68, 5, "    NG", 23);
}

TEST_F(JudgeTest, DeviceVerdictIsOnlyEverCleared)
{
    spec_m2_prod(td);
    ts.result = 1;
    test_judge(0, 1, 24.7f); // pass
    EXPECT_EQ(ts.result, 1);
    test_judge(0, 2, 0.010f); // 9.89 mA: fail
    EXPECT_EQ(ts.result, 0);
    test_judge(0, 3, 8.5f); // pass after a failure
    EXPECT_EQ(ts.result, 0);
    EXPECT_STREQ(td[1].bin, "NG");
    EXPECT_STREQ(td[2].bin, "  ");

    // The next device: the item that failed passes and loses its NG.
    ts.result = 1;
    // 0.004 * 1000 - 0.11 = 3.89 mA, inside 3 to 4.5.
    test_judge(0, 2, 0.004f);
    EXPECT_STREQ(td[1].bin, "  ");
    EXPECT_EQ(ts.result, 1);
    // The blanks of a pass are drawn too, which is what wipes the earlier NG off the screen.
    expect_span(68, 6, "      ", 23);
}

TEST_F(JudgeTest, RedrawsTheItemsRowWithEveryField)
{
    spec_m2_prod(td);
    test_judge(0, 3, 12.0f); // 11.65 V, above 11: NG
    // Row 7 in the colours of region 1, which the columns were never cleared from.
    expect_span(2, 7, "  3", 23);
    expect_span(7, 7, "   DC Voltage        ", 23);
    expect_span(31, 7, "  V ", 23);
    expect_span(38, 7, "  11.650", 23);
    expect_span(48, 7, "   6.000", 23);
    expect_span(58, 7, "  11.000", 23);
    expect_span(68, 7, "    NG", 23);
    // Nothing else in the table was drawn.
    for (int y : {5, 6, 8, 9, 10})
        EXPECT_EQ(screen_text(2, 78, y), std::string(77, ' ')) << "row " << y;
}

TEST_F(JudgeTest, ClearOneBlanksEachColumnBeforeTheRowIsWritten)
{
    spec_m2_prod(td);
    test_judge(0, 1, 24.7f);
    // The flag 1 clears the columns, so item 1's row 5 must vanish although only item 2 is judged.
    test_judge(1, 2, 0.004f);
    // Row 5 is blank light grey on black in every column; row 6 is drawn.
    for (int x : {2, 7, 31, 38, 48, 58, 68})
        expect_span(x, 5, " ", 7);
    // Without the clearing, rows are drawn in attribute 23, so the 7 here shows that the clearing
    // came before the drawing.
    expect_span(2, 6, "  2", 7);
    expect_span(68, 6, "      ", 7);
}

} // namespace
