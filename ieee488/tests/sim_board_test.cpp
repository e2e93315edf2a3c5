// The controller library on the sim board: what the station sees of the
// bench through IEEE488_SEND and IEEE488_ENTER, timeouts on the virtual clock.
#include "ieee488/start.h"

#include "bench/bench.h"
#include "ieee488/ieee488.h"
#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

namespace {

// Runs the controller library against the simulated bench and checks what a station gets back:
// text, status and elapsed time. Each test calls start, which stores the bench keys before
// bench_start and then starts the sim board with its timeout, and talks through send and enter.
// Settings, clock and notice sink are shared by the process, so SetUp and TearDown put them back
// between tests. Elapsed times are differences of the scaled clock, so they can be compared with
// exact values.
class SimBoard : public testing::Test {
protected:
    void SetUp() override
    {
        clock_set_scale(0);
        settings_clear();
        notice_set_sink([](const std::string&) {});
    }
    void TearDown() override
    {
        ieee488_stop();
        bench_stop();
        settings_clear();
        notice_set_sink(nullptr);
    }
    // ASSERT_TRUE returns from the function it stands in, so this helper must return void.
    static void start(std::initializer_list<std::pair<const char*, const char*>> bench_keys = {},
                      double timeout_ms = 10000)
    {
        for (const auto& [key, value] : bench_keys)
            settings_set("bench", key, value);
        std::string error;
        ASSERT_TRUE(bench_start(error)) << error;
        board_config config;
        config.timeout_ms = timeout_ms;
        ASSERT_TRUE(ieee488_start_board(sim_board, config, error)) << error;
        EXPECT_TRUE(ieee488_board_is_simulated());
    }
    static int16_t send(int16_t address, const char* text)
    {
        // Starts at a value no test expects, so a call that leaves the status alone fails the
        // comparison.
        int16_t status = -1;
        IEEE488_SEND(address, text, -1, status);
        return status;
    }
    struct reply {
        std::string text;
        int16_t status;
        double took_ms;
    };
    static reply enter(int16_t address, int16_t count = 80)
    {
        // The default count of 80 characters plus the terminating NUL that std::string(buffer)
        // needs.
        char buffer[81];
        int16_t length = 0, status = -1;
        const double start = clock_now_ms();
        IEEE488_ENTER(buffer, count, length, address, status);
        EXPECT_EQ(length, static_cast<int16_t>(std::string(buffer).size()));
        return {buffer, status, clock_now_ms() - start};
    }
};

TEST_F(SimBoard, NumberCrLfArrivesAsTheNumberAlone)
{
    start();
    EXPECT_EQ(send(5, "VOLT 24.7;CURR 0.01"), 0);
    EXPECT_EQ(send(5, "OUTP ON"), 0);
    EXPECT_EQ(send(5, "MEAS:CURR?"), 0);
    const reply r = enter(5);
    EXPECT_EQ(r.text, "+3.85000E-03");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.took_ms, 0);
}

TEST_F(SimBoard, AbsentListenerGivesStatus8AndSilentTalkerTimesOut)
{
    struct Case {
        double timeout_ms;
    } cases[] = {{10000}, {2500}};
    for (const auto& c : cases) {
        // The second pass restarts with 2500 ms, which shows that the wait follows the configured
        // timeout.
        start({{"absent", "psu"}, {"silent", "dmm"}}, c.timeout_ms);
        EXPECT_EQ(send(5, "OUTP ON"), 8);
        EXPECT_FALSE(bench_inspect().supply_on);
        EXPECT_EQ(send(22, "?"), 0) << "a silent meter still listens";
        const reply r = enter(22);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.status, 8);
        EXPECT_DOUBLE_EQ(r.took_ms, c.timeout_ms);
        const reply nobody = enter(5);
        EXPECT_EQ(nobody.status, 8);
        EXPECT_DOUBLE_EQ(nobody.took_ms, c.timeout_ms);
    }
}

TEST_F(SimBoard, LatencyIsWaitedUpToTheTimeout)
{
    // The limit is inclusive: 10000 ms still delivers, while 12000 ms gives up at 10000, not at
    // 12000.
    struct Case {
        const char* latency;
        const char* text;
        int16_t status;
        double took_ms;
    } cases[] = {
        {"9000", "+0.00000E+00", 0, 9000},
        {"10000", "+0.00000E+00", 0, 10000},
        {"12000", "", 8, 10000},
    };
    for (const auto& c : cases) {
        start({{"latency_ms", c.latency}});
        send(22, "?");
        const reply r = enter(22);
        EXPECT_EQ(r.text, c.text) << c.latency;
        EXPECT_EQ(r.status, c.status) << c.latency;
        EXPECT_DOUBLE_EQ(r.took_ms, c.took_ms) << c.latency;
    }
}

TEST_F(SimBoard, ShortReadLeavesTheRestWithTheTalker)
{
    start();
    send(5, "VOLT?");
    // The reply is the 12 characters +0.00000E+00: five are taken here and the next read gets the
    // other seven.
    EXPECT_EQ(enter(5, 5).text, "+0.00");
    const reply rest = enter(5);
    EXPECT_EQ(rest.text, "000E+00");
    EXPECT_EQ(rest.status, 0);
}

} // namespace
