// The M2 start-up and the 26-step sequence, checked against everything the
// sequence did on the bus and the ports: fixture bytes, command texts as
// sent, the waits between them, when each row is drawn, and the safe state
// when a stop signal arrives in mid-sequence.
#include "lib/display.h"
#include "lib/gpib.h"
#include "m2/m2.h"
#include "tests/bus_recorder.h"
#include "tests/station_test.h"

#include <algorithm>
#include <csignal>
#include <cstring>

namespace {

class SequenceTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        bus_start();
        ts.itestitem = DEVICE_M2;
        ts.itestmode = MODE_PROD;
        load_spec(td);
        screen(1);
        clrscr();
    }

    // The six readings of a good device in production mode.
    static void script_good_device()
    {
        bus.replies[DMM_ADDR] = {"24.70\r\n", "0.00396\r\n", "8.55\r\n", "2.95\r\n", "0.02495\r\n"};
        bus.replies[COUNTER_ADDR] = {"F437525000\r\n"};
    }
};

struct step {
    double at_ms;
    const char* what;
    int rows_drawn;
};

// Every event of one sequence, in order, with the station time it happens at
// (the sequence starts at 0) and how many result rows are drawn by then.
const step sequence_steps[] = {
    {0, "out8 0x301 0x02", 0},
    {5000, "out8 0x301 0x00", 0},
    {10000, "send 5 VOLT 24.7;CURR 0.01\n", 0},
    {10000, "send 5 OUTP ON\n", 0},
    {10000, "send 22 f1r0s1\n", 0},
    {10000, "out8 0x301 0x70", 0},
    {20000, "send 22 ?\n", 0},
    {20000, "read 22", 0}, // item 1
    {20000, "out8 0x301 0x68", 1},
    {25000, "send 22 f5r0s1\n", 1},
    {25000, "send 22 ?\n", 1},
    {25000, "read 22", 1}, // item 2
    {25000, "send 22 f1r0s1\n", 2},
    {30000, "out8 0x301 0x68", 2},
    {30500, "send 22 ?\n", 2},
    {30500, "read 22", 2}, // item 3
    {30500, "out8 0x301 0x64", 3},
    {31000, "send 22 ?\n", 3},
    {31000, "read 22", 3}, // item 4
    {31500, "send 2 IN\n", 4},
    {31500, "send 2 FN5\n", 4},
    {32000, "send 2 FN5\n", 4},
    {32000, "read 2", 4}, // item 5
    {32000, "send 22 f2r0s1\n", 5},
    {32000, "out8 0x301 0x68", 5},
    {52000, "send 22 ?\n", 5},
    {52000, "read 22", 5}, // item 6
    {52000, "send 5 VOLT 0;CURR 0\n", 6},
    {52000, "send 5 OUTP OFF\n", 6},
    {52000, "out8 0x301 0x01", 6},
    {57000, "out16 0x301 0x0000", 6},
};

TEST_F(SequenceTest, StartUpSetsTheIdentityAndPortsBeforeTheController)
{
    start_routine();
    EXPECT_EQ(ts.tnum, 6);
    EXPECT_EQ(ts.revno, 2);
    EXPECT_STREQ(ts.testprogram, "M2");
    EXPECT_EQ(bus_texts(), (std::vector<std::string>{"out8 0x301 0xFF", "out8 0x300 0xFF", "ifc 16"}));
}

TEST_F(SequenceTest, RunsTheTwentySixStepsInOrderWithTheirWaits)
{
    script_good_device();
    test_routine();
    ASSERT_EQ(bus.events.size(), std::size(sequence_steps));
    for (std::size_t i = 0; i < bus.events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i) + ": " + sequence_steps[i].what);
        EXPECT_EQ(bus.events[i].what, sequence_steps[i].what);
        EXPECT_EQ(bus.events[i].at_ms, sequence_steps[i].at_ms);
        EXPECT_EQ(bus.events[i].rows_drawn, sequence_steps[i].rows_drawn);
    }
    EXPECT_EQ(clock_now_ms(), 62000);
}

TEST_F(SequenceTest, GoodDeviceKeepsTheVerdictAndShowsAllSixRows)
{
    script_good_device();
    ts.result = 1;
    test_routine();
    EXPECT_EQ(ts.result, 1);
    const float expected[TEST_ITEMS] = {24.7f, 3.85f, 8.2f, 2.75f, 440.125f, 31.4f};
    for (int i = 0; i < TEST_ITEMS; ++i) {
        SCOPED_TRACE("item " + std::to_string(i + 1));
        EXPECT_NEAR(td[i].data, expected[i], 1e-4);
        EXPECT_STREQ(td[i].bin, "  ");
    }
    EXPECT_EQ(screen_text(2, 78, 9), "  5     Osc Frequency         MHZ    440.125   430.000   450.000             ");
}

TEST_F(SequenceTest, OneItemOutOfLimitsFailsOnlyThatItemAndTheRestIsStillJudged)
{
    script_good_device();
    bus.replies[DMM_ADDR][1] = "0.0100\r\n"; // 9.89 mA
    ts.result = 1;
    test_routine();
    EXPECT_EQ(ts.result, 0);
    for (int i = 0; i < TEST_ITEMS; ++i)
        EXPECT_STREQ(td[i].bin, i == 1 ? "NG" : "  ") << "item " << i + 1;
    EXPECT_NEAR(td[5].data, 31.4f, 1e-4);
    EXPECT_EQ(bus_texts().back(), "out16 0x301 0x0000");
}

TEST_F(SequenceTest, SilentInstrumentsStillLetEveryStepRun)
{
    ts.result = 1;
    test_routine();
    EXPECT_EQ(ts.result, 0);
    EXPECT_EQ(bus.events.size(), std::size(sequence_steps));
    EXPECT_EQ(bus_texts().back(), "out16 0x301 0x0000");
}

TEST_F(SequenceTest, StopSignalSwitchesTheSupplyOffAndTheFixtureToZero)
{
    script_good_device();
    process_on_stop(m2_safe_state);
    // Stop during the read of item 2; the next wait acts on it.
    bus.on_read = [](int) {
        if (bus.replies[DMM_ADDR].size() == 4)
            process_request_stop(SIGTERM);
    };
    try {
        test_routine();
        ADD_FAILURE() << "the sequence ran on";
    } catch (const exit_called& e) {
        EXPECT_EQ(e.status, 128 + SIGTERM);
    }
    const std::vector<std::string> texts = bus_texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"send 5 VOLT 0;CURR 0\n", "send 5 OUTP OFF\n", "out16 0x301 0x0000"}));
    // Nothing of the sequence after the stop: item 3 was never read.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "read 22"), 2);
}

} // namespace
