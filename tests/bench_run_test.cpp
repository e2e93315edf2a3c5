// The whole station on the simulated bench: the operator picks production
// mode and tests two devices, the second with its input current out of
// limits. Checks what the bench was left in and what the station showed.
#include "bench/bench.h"
#include "console/keys.h"
#include "dio/backend.h"
#include "dio/start.h"
#include "ieee488/board.h"
#include "ieee488/start.h"
#include "m2/m2.h"
#include "platform/notice.h"
#include "platform/settings.h"
#include "tests/station_test.h"

namespace {

// Runs station_main in-process on the simulated board and ports with the operator's keys queued
// beforehand, then reads the outcome from the globals ts and td, the screen cells and the bench
// state. The fixture clears the settings and drops notices before the test, and afterwards stops
// the bus, the ports and the bench. The test runs the station twice: for one good device, then
// from reset globals for two devices.
class BenchRunTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        settings_clear();
        notice_set_sink([](const std::string&) {});
    }

    void TearDown() override
    {
        ieee488_stop();
        dio_stop();
        bench_stop();
        settings_clear();
        notice_set_sink(nullptr);
        StationTest::TearDown();
    }
};

TEST_F(BenchRunTest, TwoDevicesTheSecondFailingItsInputCurrent)
{
    // One reading in amperes per device. The shown values lie 0.11 mA lower: 0.00385 A gives 3.74
    // and 0.0100 A gives 9.89.
    settings_set("bench", "item2", "0.00385, 0.0100");
    std::string error;
    ASSERT_TRUE(bench_start(error)) << error;
    ASSERT_TRUE(ieee488_start_board(sim_board, board_config{}, error)) << error;
    ASSERT_TRUE(dio_start_backend(sim_port_backend, error)) << error;

    console_start_headless();
    console_script_type("pn");
    console_script_press(KEY_F9);
    // No Esc is queued, so the run ends when the station asks for a key after the last one.
    EXPECT_THROW(station_main(), console_no_input);
    expect_span(68, 2, "   GOOD    ", 7);
    EXPECT_EQ(ts.result, 1);
    const float good[TEST_ITEMS] = {24.7f, 3.74f, 8.15f, 2.53f, 442.725f, 33.45f};
    for (int i = 0; i < TEST_ITEMS; ++i) {
        EXPECT_NEAR(td[i].data, good[i], 1e-3) << "item " << i + 1;
        EXPECT_STREQ(td[i].bin, "  ") << "item " << i + 1;
    }

    reset_globals();
    console_reset();
    ASSERT_TRUE(bench_start(error)) << error;
    ts.dnum = 1;
    console_start_headless();
    console_script_type("pn");
    console_script_press(KEY_F9);
    console_script_press(KEY_F9);
    EXPECT_THROW(station_main(), console_no_input);
    EXPECT_EQ(ts.dnum, 3);
    EXPECT_EQ(ts.result, 0);
    for (int i = 0; i < TEST_ITEMS; ++i)
        EXPECT_STREQ(td[i].bin, i == 1 ? "NG" : "  ") << "item " << i + 1;
    EXPECT_NEAR(td[1].data, 9.89f, 1e-3);
    expect_span(68, 2, "   FAIL    ", 132);
    expect_span(38, 6, "   9.890", 23);
    expect_span(68, 6, "    NG", 23);

    const bench_state bench = bench_inspect();
    EXPECT_FALSE(bench.supply_on);
    EXPECT_EQ(bench.fixture_low, 0);
    EXPECT_EQ(bench.fixture_high, 0);
    // Three devices were tested in all, but the bench was started anew before the second run, so
    // only that run's two count.
    EXPECT_EQ(bench.cycle, 2);
}

} // namespace
