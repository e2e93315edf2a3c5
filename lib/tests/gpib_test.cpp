// Instrument queries over a scripted board (what goes on the bus, when, and
// what comes of a reply) and over the simulated bench; f2gpib's texts.
#include "lib/gpib.h"

#include "bench/bench.h"
#include "ieee488/board.h"
#include "ieee488/start.h"
#include "lib/ieee-c.h"
#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace {

// Sends and reads with their station times; replies per address, EOI on the last byte.
std::vector<std::string> events;
// An address with no entry, or whose queue has run dry, plays a silent instrument: the read finds
// an empty queue and times out.
std::map<int, std::deque<std::string>> replies;

// Puts the station time in front of an event, so that one string comparison checks what happened,
// in which order and when. %g prints whole milliseconds without decimals, as in "250 read 3".
std::string at(const std::string& what)
{
    char time[32];
    std::snprintf(time, sizeof time, "%g ", clock_now_ms());
    return time + what;
}

board_status scripted_write(int address, const unsigned char* data, std::size_t length, transfer&)
{
    // The last byte is left out of the event, so the tables list commands without their
    // terminator. The length must be at least 1, or the subtraction wraps around.
    events.push_back(at("send " + std::to_string(address) + " " +
                        std::string(reinterpret_cast<const char*>(data), length - 1)));
    return board_status::ok;
}

// Ends a scripted reply that breaks off: what comes before it is handed
// on, then the read times out.
const std::string CUT = "<cut>";

// Plays the instrument's side of a read. The event is noted before the reply is looked up, so a
// read that times out is listed as well.
board_status scripted_read(int address, board_sink sink, void* context, transfer& t)
{
    events.push_back(at("read " + std::to_string(address)));
    auto& queue = replies[address];
    if (queue.empty()) {
        // Spends the whole timeout on the virtual clock; the silent-instrument test measures
        // exactly this time.
        clock_sleep_ms(t.timeout_ms());
        return board_status::timeout;
    }
    // A copy, because pop_front destroys the string in the queue.
    const std::string reply = queue.front();
    queue.pop_front();
    if (reply.ends_with(CUT)) {
        // Hands on what stands before the marker: five characters of "+2.75<cut>". The end flag
        // stays false throughout, so the reader never sees a complete message. Adding the marker's
        // size on the left avoids an unsigned subtraction.
        for (std::size_t i = 0; i + CUT.size() < reply.size(); ++i)
            sink(context, static_cast<unsigned char>(reply[i]), false);
        clock_sleep_ms(t.timeout_ms());
        return board_status::timeout;
    }
    // The end flag goes with the last byte alone. A sink that returns false wants no more, and
    // that ends the read as a success, not as a failure.
    for (std::size_t i = 0; i < reply.size(); ++i)
        if (!sink(context, static_cast<unsigned char>(reply[i]), i + 1 == reply.size()))
            return board_status::ok;
    return board_status::ok;
}

// The entries are positional and must keep the order of gpib_board's members. The lambdas capture
// nothing; sends, reads and replies meet in the variables above.
const gpib_board scripted_board = {
    "scripted",       true, [](const board_config&, std::string&) { return true; }, [] {},
    [](int, transfer&) { return board_status::ok; }, scripted_write, scripted_read, nullptr, nullptr, nullptr,
};

std::vector<std::string> notices;

// Puts the scripted board behind the library's queries. The lists outlive a single test, so they
// are emptied before the board starts.
class Queries : public testing::Test {
protected:
    void SetUp() override
    {
        // At scale 0 waits move the clock without taking real time, so ten-second timeouts can be
        // tested at once and event times are exact.
        clock_set_scale(0);
        events.clear();
        replies.clear();
        notices.clear();
        notice_set_sink([](const std::string& text) { notices.push_back(text); });
        std::string error;
        ASSERT_TRUE(ieee488_start_board(scripted_board, board_config{}, error)) << error;
    }
    void TearDown() override
    {
        ieee488_stop();
        notice_set_sink(nullptr);
    }
};

// Each case scripts the replies, makes one call and compares both the number returned and the
// complete list of bus events.
TEST_F(Queries, EachOperationSendsWaitsAndReadsAsItShould)
{
    struct Case {
        const char* name;
        std::function<float()> call;
        std::map<int, std::deque<std::string>> replies;
        // Each event starts with its time: in "meas_dmm 3" the command goes out at 0 and the read
        // follows at 250, the delay passed to the call. An empty list means the bus must stay
        // untouched; a reply is waiting in those cases, so the result 0 shows that it was not
        // fetched.
        std::vector<std::string> events;
        // The number after the query's own conversion: meascur_6613c turns 0.5 into 500, and
        // meas_gpib(4) drops the first character of the reply, so "F+4.40125E+08" gives 4.40125e8
        // but "12.5" gives 2.5.
        float result;
    } cases[] = {
        {"enter_data", [] { return enter_data(22); }, {{22, {"+1.5E+00\r\n"}}}, {"0 read 22"}, 1.5f},
        {"meas_dmm 3", [] { return meas_dmm(3, 250); }, {{3, {"2.5\r\n"}}}, {"0 send 3 meas?", "250 read 3"}, 2.5f},
        {"meas_dmm 10", [] { return meas_dmm(10, 0); }, {{10, {"-7\n"}}}, {"0 send 10 meas?", "0 read 10"}, -7},
        {"meas_dmm 0", [] { return meas_dmm(0, 40); }, {{0, {"3e2\n"}}}, {"0 send 0 ?", "40 read 0"}, 300},
        {"meas_dmm 5", [] { return meas_dmm(5, 120); }, {{5, {"0.25\n"}}}, {"120 read 5"}, 0.25f},
        {"meas_dmm_res 3", [] { return meas_dmm_res(3, 50); }, {{3, {"470\n"}}}, {"0 send 3 MEAS:RES?", "50 read 3"},
         470},
        {"meas_dmm_res 22", [] { return meas_dmm_res(22, 50); }, {{22, {"1\n"}}}, {"50 read 22"}, 1},
        {"meas_dmm_dcvolt 3", [] { return meas_dmm_dcvolt(3, 75); }, {{3, {"8.25\n"}}},
         {"0 send 3 MEAS:VOLT:DC?", "75 read 3"}, 8.25f},
        {"meas_dmm_dcvolt 22", [] { return meas_dmm_dcvolt(22, 75); }, {{22, {"8.25\n"}}}, {}, 0},
        {"read_dmm 3", [] { return read_dmm(3, 10); }, {{3, {"4\n"}}}, {"0 send 3 read?", "10 read 3"}, 4},
        {"read_dmm 4", [] { return read_dmm(4, 10); }, {{4, {"4\n"}}}, {"10 read 4"}, 4},
        {"meascur_6613c", [] { return meascur_6613c(); }, {{5, {"0.5\r\n"}}}, {"0 send 5 meas:curr?", "0 read 5"},
         500},
        {"meas_gpib 1", [] { return meas_gpib(1, DMM_ADDR); }, {{22, {"+2.47000E+01\r\n"}}},
         {"0 send 22 ?", "0 read 22"}, 24.7f},
        {"meas_gpib 3", [] { return meas_gpib(3, 3); }, {{3, {"0.031\n"}}},
         {"0 send 3 TRIG:DEL MIN", "0 send 3 MEAS:VOLT:AC?", "300 read 3"}, 0.031f},
        {"meas_gpib 4", [] { return meas_gpib(4, COUNTER_ADDR); }, {{2, {"F+4.40125E+08\r\n"}}},
         {"0 send 2 FN5", "0 read 2"}, 4.40125e8f},
        {"meas_gpib 4, digit first", [] { return meas_gpib(4, COUNTER_ADDR); }, {{2, {"12.5\n"}}},
         {"0 send 2 FN5", "0 read 2"}, 2.5f},
        {"meas_gpib 2", [] { return meas_gpib(2, DMM_ADDR); }, {{22, {"9\n"}}}, {}, 0},
        {"meas_gpib 5", [] { return meas_gpib(5, DMM_ADDR); }, {{22, {"9\n"}}}, {"0 read 22"}, 9},
        {"no number", [] { return meas_gpib(1, DMM_ADDR); }, {{22, {"OVLD\r\n"}}}, {"0 send 22 ?", "0 read 22"}, 0},
        {"blanks and a tail", [] { return enter_data(22); }, {{22, {"  -3.5e-3V\n"}}}, {"0 read 22"}, -0.0035f},
        {"81st character not read", [] { return enter_data(22); }, {{22, {std::string(79, ' ') + "57\n"}}},
         {"0 read 22"}, 5},
        // A read that fails is no reading, whatever part of a reply came.
        {"cut reply", [] { return meas_gpib(1, DMM_ADDR); }, {{22, {"+2.75" + CUT}}},
         {"0 send 22 ?", "0 read 22"}, 0},
        {"cut counter reply", [] { return meas_gpib(4, COUNTER_ADDR); }, {{2, {"F+4.4" + CUT}}},
         {"0 send 2 FN5", "0 read 2"}, 0},
        {"cut current", [] { return meascur_6613c(); }, {{5, {"0.5" + CUT}}}, {"0 send 5 meas:curr?", "0 read 5"},
         0},
        {"cut dc volts", [] { return meas_dmm_dcvolt(3, 0); }, {{3, {"8.2" + CUT}}},
         {"0 send 3 MEAS:VOLT:DC?", "0 read 3"}, 0},
    };
    for (auto& c : cases) {
        clock_reset();
        events.clear();
        // Replaces the whole map, so a reply the previous case left unread cannot answer this one.
        replies = c.replies;
        EXPECT_FLOAT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(events, c.events) << c.name;
    }
}

// No replies are scripted, so every read runs into its timeout of 10000 ms.
TEST_F(Queries, SilentInstrumentReadsZeroAfterTheTimeout)
{
    struct Case {
        const char* name;
        std::function<float()> call;
        // The timeout plus any delay before the read: meas_gpib(3) waits 300 ms first and takes
        // 10300, meas_dmm(3, 500) takes 10500.
        double took_ms;
    } cases[] = {
        {"meas_gpib 1", [] { return meas_gpib(1, DMM_ADDR); }, 10000},
        {"meas_gpib 3", [] { return meas_gpib(3, DMM_ADDR); }, 10300},
        {"meas_gpib 4", [] { return meas_gpib(4, COUNTER_ADDR); }, 10000},
        {"meas_gpib 0", [] { return meas_gpib(0, DMM_ADDR); }, 10000},
        {"meascur_6613c", [] { return meascur_6613c(); }, 10000},
        {"meas_dmm", [] { return meas_dmm(3, 500); }, 10500},
    };
    for (auto& c : cases) {
        clock_reset();
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_DOUBLE_EQ(clock_now_ms(), c.took_ms) << c.name;
    }
}

// The same queries against the simulated bench: the readings the sequence gets.
class BenchQueries : public testing::Test {
protected:
    void SetUp() override
    {
        clock_set_scale(0);
        settings_clear();
        notice_set_sink([](const std::string&) {});
    }
    // Stops in the reverse order of start(), the board before the bench, and clears the settings
    // so that one test's bench keys do not reach the next.
    void TearDown() override
    {
        ieee488_stop();
        bench_stop();
        settings_clear();
        notice_set_sink(nullptr);
    }
    // The keys must be set before the bench starts. A failed assertion here leaves only this
    // function; the test body still goes on.
    static void start(std::initializer_list<std::pair<const char*, const char*>> keys)
    {
        for (const auto& [key, value] : keys)
            settings_set("bench", key, value);
        std::string error;
        ASSERT_TRUE(bench_start(error)) << error;
        ASSERT_TRUE(ieee488_start_board(sim_board, board_config{}, error)) << error;
    }
    // The status is not looked at; a command that failed shows only in the reading taken
    // afterwards.
    static void send(int16_t address, const char* text)
    {
        int16_t status;
        IEEE488_SEND(address, text, -1, status);
    }
};

// The bench's 0.5 for item 2 must come back as 500. The clock still at 0 at the end shows that
// neither query adds a delay of its own.
TEST_F(BenchQueries, SupplyCurrentInMilliamperesAndTheCounterWithoutItsHeader)
{
    start({{"item2", "0.5"}, {"item5", "440125000"}});
    send(PSU_ADDR, "VOLT 24.7;CURR 0.01");
    send(PSU_ADDR, "OUTP ON");
    EXPECT_FLOAT_EQ(meascur_6613c(), 500);
    send(COUNTER_ADDR, "IN");
    EXPECT_FLOAT_EQ(meas_gpib(4, COUNTER_ADDR), 440125000.0f);
    EXPECT_EQ(clock_now_ms(), 0);
}

TEST_F(BenchQueries, SilentMeterCostsTheTimeoutInVirtualTime)
{
    start({{"silent", "dmm"}});
    EXPECT_EQ(meas_gpib(1, DMM_ADDR), 0);
    EXPECT_DOUBLE_EQ(clock_now_ms(), 10000);
}

// Five digits are kept, but the switch to an exponent is not that of printf's %.5g: 123456 becomes
// "123460", not "1.2346e+05". 999999 rounds up to the next power of ten and so becomes "1e+06",
// while 0.0001 stays plain and 0.00001 does not. Negative zero loses its sign. "ABCDEFGH1" fills
// the nine characters exactly.
TEST(F2gpib, FiveSignificantDigitsAfterThePrefix)
{
    struct Case {
        const char* prefix;
        float data;
        const char* text;
    } cases[] = {
        {"VOLT ", 24.7f, "VOLT 24.7"}, {"CURR ", 0.5f, "CURR 0.5"},   {"", 1e6f, "1e+06"},
        {"", 0.00001f, "1e-05"},       {"", 0.0001f, "0.0001"},       {"", 123456.0f, "123460"},
        {"", 999999.0f, "1e+06"},      {"", 100000.0f, "100000"},     {"", 1234.5f, "1234.5"},
        {"X", 12.34567f, "X12.346"},   {"V ", -24.7f, "V -24.7"},     {"", -0.5f, "-0.5"},
        {"", 0.0f, "0"},               {"", -0.0f, "0"},              {"", 1.5e-7f, "1.5e-07"},
        {"", 3.4e38f, "3.4e+38"},      {"", -2.5e12f, "-2.5e+12"},    {"ABCDEFGH", 1.0f, "ABCDEFGH1"},
        {"", 0.0012345f, "0.0012345"}, {"S", 7.0f, "S7"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(f2gpib(c.prefix, c.data), c.text) << c.prefix << c.data;
}

// A text of ten or more characters gives an empty string, not a shortened one: "VOLT 1e+06" cut to
// nine would read "VOLT 1e+0", a valid command for 1 instead of a million.
TEST(F2gpib, TextTooLongForItsSpacesIsRefusedWithANotice)
{
    notices.clear();
    notice_set_sink([](const std::string& text) { notices.push_back(text); });
    struct Case {
        const char* prefix;
        float data;
        const char* full;
    } cases[] = {
        {"VOLT ", 24.75f, "VOLT 24.75"},
        {"VOLT ", 1e6f, "VOLT 1e+06"},
        {"", 0.00012345f, "0.00012345"},
        {"", -0.00012345f, "-0.00012345"},
        {"", -1.2345e-5f, "-1.2345e-05"},
        {"ABCDEFGHIJKL", 1.0f, "ABCDEFGHIJKL1"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that the count below is the notices of this one call.
        notices.clear();
        EXPECT_STREQ(f2gpib(c.prefix, c.data), "") << c.full;
        // Must stop the test on failure, since notices[0] is read next.
        ASSERT_EQ(notices.size(), 1u) << c.full;
        EXPECT_NE(notices[0].find(std::string("\"") + c.full + "\" is longer than the 9 characters"),
                  std::string::npos)
            << notices[0];
    }
    notices.clear();
    // A null prefix counts as empty: the number is still returned, along with one notice.
    EXPECT_STREQ(f2gpib(nullptr, 2.5f), "2.5");
    EXPECT_EQ(notices.size(), 1u) << "a missing prefix is noticed";
    notice_set_sink(nullptr);
}

// The returned pointer is good only until the next call: here first already reads as the second
// text. A caller that needs two texts has to copy or send the first before asking for the other.
TEST(F2gpib, EachCallOverwritesTheSameSpace)
{
    char* first = f2gpib("VOLT ", 1);
    char* second = f2gpib("CURR ", 0.01f);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "CURR 0.01");
}

} // namespace
