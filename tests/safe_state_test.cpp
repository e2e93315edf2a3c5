// The safe state's confirmations and their alarms, as a table: a fixture
// module that refuses the write of 0 once is written again over a fresh
// connection and read back, one that refuses it every time is the alarm
// "FIXTURE MAY BE ON" and exit status 4; a supply whose OUTP OFF was dropped
// is asked OUTP?, and while it answers 1 the alarm "SUPPLY MAY BE ON" stands
// through Esc, whose clean OUTP OFF alone does not clear it. Each case ends
// by a stop signal in mid-test or by Esc after a completed test.
#include "lib/gpib.h"
#include "m2/m2.h"
#include "platform/notice.h"
#include "tests/bus_recorder.h"
#include "tests/station_test.h"

#include <algorithm>
#include <csignal>

namespace {

std::vector<std::string> shown;
void keep_shown(const std::string& text) { shown.push_back(text); }

enum class ending { stop_in_mid_test, esc_after_the_test };

struct safe_case {
    const char* name;
    ending how;
    int refused_port_writes;  // the 16-bit writes of 0 the module refuses
    int dropped_outp_off;     // the OUTP OFF sends that fail
    const char* outp_reply;   // the supply's answer to every OUTP?
    int status;               // the station's exit status
    const char* alarm;        // the alarm standing at the end, or nullptr
    int fixture_writes;       // the 16-bit writes of 0 in all
};

const safe_case cases[] = {
    {"FixtureRefusedOnceOnAStop", ending::stop_in_mid_test, 1, 0, "0", 128 + SIGTERM, nullptr, 2},
    {"FixtureRefusedAlwaysOnAStop", ending::stop_in_mid_test, 99, 0, "0", EXIT_STATUS_SUPPLY_ON,
     "FIXTURE MAY BE ON", 2},
    {"FixtureRefusedOnceAtTheEnd", ending::esc_after_the_test, 1, 0, "0", EXIT_STATUS_ESC, nullptr, 2},
    // The sequence's write and its retry, then Esc's two.
    {"FixtureRefusedAlwaysAtTheEnd", ending::esc_after_the_test, 99, 0, "0", EXIT_STATUS_SUPPLY_ON,
     "FIXTURE MAY BE ON", 4},
    {"OutpOffDroppedSupplyReadsOff", ending::esc_after_the_test, 0, 1, "0", EXIT_STATUS_ESC, nullptr, 1},
    {"OutpOffDroppedSupplyReadsOn", ending::esc_after_the_test, 0, 1, "1", EXIT_STATUS_SUPPLY_ON,
     "SUPPLY MAY BE ON", 1},
    {"OutpOffDroppedSupplyReadsOnOnAStop", ending::stop_in_mid_test, 0, 1, "1", EXIT_STATUS_SUPPLY_ON,
     "SUPPLY MAY BE ON", 1},
    {"BothUnconfirmedOnAStop", ending::stop_in_mid_test, 99, 1, "1", EXIT_STATUS_SUPPLY_ON,
     "SUPPLY MAY BE ON: OUTP OFF to address 5 unconfirmed; switch it off by hand; FIXTURE MAY BE ON", 2},
};

void PrintTo(const safe_case& c, std::ostream* os) { *os << c.name; }

class SafeStateTable : public StationTest, public ::testing::WithParamInterface<safe_case> {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        bus_start();
        ts.itestitem = DEVICE_M2;
        ts.itestmode = MODE_PROD;
        load_spec(td);
        shown.clear();
        notice_set_sink(keep_shown);
    }
    void TearDown() override
    {
        // A bench that works again clears what stood, so that the next case
        // starts without an alarm.
        bus.refused_port_writes = 0;
        bus.refused_sends.clear();
        bus.replies[PSU_ADDR] = {"0\r\n", "0\r\n"};
        EXPECT_EQ(exit_status(), EXIT_STATUS_ESC) << "a bench that works again clears the alarm";
        notice_set_sink(nullptr);
        StationTest::TearDown();
    }
    static int exit_status()
    {
        try {
            exit_routine();
        } catch (const exit_called& e) {
            return e.status;
        }
        return -1;
    }
};

TEST_P(SafeStateTable, ConfirmsOrRaisesTheAlarm)
{
    const safe_case& c = GetParam();
    bus.refused_port_writes = c.refused_port_writes;
    bus.refused_sends["OUTP OFF"] = c.dropped_outp_off;
    bus.replies[PSU_ADDR] = std::deque<std::string>(8, std::string(c.outp_reply) + "\r\n");
    if (c.how == ending::stop_in_mid_test) {
        process_on_stop(m2_safe_state);
        bus.on_read = [](int address) {
            if (address == DMM_ADDR)
                process_request_stop(SIGTERM);
        };
    }
    int status = -1;
    try {
        test_routine();
        bus.on_read = nullptr;
        status = exit_status();
    } catch (const exit_called& e) {
        status = e.status;
    }
    bus.on_read = nullptr;
    EXPECT_EQ(status, c.status);

    const std::vector<std::string> texts = bus_texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "out16 0x301 0x0000"), c.fixture_writes);
    if (c.refused_port_writes > 0) {
        const auto retry = std::find(texts.begin(), texts.end(), "reopen");
        ASSERT_LT(retry + 1, texts.end()) << "the write of 0 was not retried over a fresh connection";
        EXPECT_EQ(*(retry + 1), "out16 0x301 0x0000");
        // A retry the module took is read back.
        if (c.refused_port_writes == 1) {
            ASSERT_LT(retry + 2, texts.end());
            EXPECT_EQ(*(retry + 2), "back16 0x301");
        }
    }
    if (c.dropped_outp_off > 0) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), "send 5 OUTP?\n"), texts.end());
    }
    ASSERT_FALSE(shown.empty());
    if (c.alarm) {
        EXPECT_EQ(shown.back().rfind(c.alarm, 0), 0u) << shown.back();
    } else {
        for (const std::string& text : shown)
            EXPECT_EQ(text.find("MAY BE ON"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SafeStateTable, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
