// The verdict beeps on the speaker recorder and the handler's start input on
// a scripted port, both on the virtual clock.
#include "lib/handler.h"

#include "console/headless.h"
#include "dio/backend.h"
#include "dio/start.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

// Stands outside the unnamed namespace, beside tone_event, so that the vector comparison inside
// the standard library finds it. Times are compared exactly, which the virtual clock allows.
bool operator==(const tone_event& a, const tone_event& b) { return a.at_ms == b.at_ms && a.hz == b.hz; }

std::ostream& operator<<(std::ostream& out, const tone_event& e) { return out << e.hz << " Hz at " << e.at_ms; }

namespace {

class Beeps : public testing::Test {
protected:
    void SetUp() override
    {
        clock_set_scale(0);
        speaker_use_recorder();
    }
};

// An event with 0 Hz ends the tone: 2100 Hz sounds from 0 to 200 ms.
const std::vector<tone_event> ok_tones = {{0, 2100}, {200, 0}};
// Twice 2100 Hz for 200 ms and then 500 Hz for 100 ms, 600 ms in all; each tone is switched off
// before the next begins at the same time.
const std::vector<tone_event> ng_tones = {{0, 2100}, {200, 0}, {200, 500}, {300, 0},
                                          {300, 2100}, {500, 0}, {500, 500}, {600, 0}};

TEST_F(Beeps, VerdictsSoundTheirTonesAndOthersNone)
{
    struct Case {
        const char* name;
        void (*signal)();
        std::vector<tone_event> tones;
    } cases[] = {
        {"ok", handler_ok_signal, ok_tones},
        {"ng", handler_ng_signal, ng_tones},
        {"eot 1", [] { handler_eot_signal(1); }, ok_tones},
        {"eot 0", [] { handler_eot_signal(0); }, ng_tones},
        {"eot 999", [] { handler_eot_signal(999); }, {}},
        {"eot 2", [] { handler_eot_signal(2); }, {}},
        {"eot 65535", [] { handler_eot_signal(65535); }, {}},
    };
    for (const auto& c : cases) {
        speaker_use_recorder();
        clock_reset();
        c.signal();
        EXPECT_EQ(speaker_recorded(), c.tones) << c.name;
        // The signals return only when their last tone has ended, and a code without tones takes
        // no time. The empty check keeps back() off an empty list.
        EXPECT_DOUBLE_EQ(clock_now_ms(), c.tones.empty() ? 0 : c.tones.back().at_ms) << c.name;
    }
}

// The handler port as a list of bytes, each read taken with its time.
std::deque<uint8_t> port_bytes;
std::vector<double> read_times;

const port_backend scripted_ports = {
    "scripted",
    true,
    [](std::string&) { return true; },
    [] {},
    [](unsigned, uint8_t, std::string&) { return true; },
    [](unsigned, uint16_t, std::string&) { return true; },
    [](unsigned port, uint8_t& value, std::string&) {
        EXPECT_EQ(port, HANDLER_PORT);
        read_times.push_back(clock_now_ms());
        // A case must list a byte for each read it causes; front() on an empty queue is undefined.
        value = port_bytes.front();
        port_bytes.pop_front();
        return true;
    },
    nullptr,
};

// Any set bit counts, and not necessarily the same one twice: 0x01 and then 0x80 is a start. If
// the first read is 0, the answer comes at once, without the wait or the second read.
TEST(HandlerInput, StartSignalMustStillBeThere100msLater)
{
    struct Case {
        std::deque<uint8_t> bytes;
        uint16_t result;
        std::vector<double> read_times;
    } cases[] = {
        {{0x01, 0x80}, 1, {0, 100}},
        {{0xFF, 0x00}, 0, {0, 100}},
        {{0x00, 0xFF}, 0, {0}},
        {{0x10, 0x10}, 1, {0, 100}},
    };
    clock_set_scale(0);
    std::string error;
    ASSERT_TRUE(dio_start_backend(scripted_ports, error)) << error;
    for (const auto& c : cases) {
        clock_reset();
        port_bytes = c.bytes;
        read_times.clear();
        EXPECT_EQ(handler_test_signal(), c.result);
        EXPECT_EQ(read_times, c.read_times);
        // No further wait follows the last read.
        EXPECT_DOUBLE_EQ(clock_now_ms(), c.read_times.back());
    }
    dio_stop();
}

} // namespace
