// The simulated bench driven as the GPIB board and the ports drive it: bytes
// to a listener address, bytes from a talker, port writes and reads.
#include "bench/bench.h"

#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Checks the bench from outside, through bus bytes, port accesses and bench_inspect. A typical
// test starts the bench with chosen [bench] keys, powers the device through the supply, sets the
// fixture byte and the meter function, and compares the reply as text or as a number. The bench,
// the settings and the notices are global state, which SetUp and TearDown clear so that one test
// does not leak into the next. The last tests read whole devices with read_device and judge them
// against limit tables.
constexpr int PSU = 5, DMM = 22, COUNTER = 2;

// Lives outside the fixture so that the sink in SetUp, a lambda without captures, can reach it.
std::vector<std::string> notices;

class Bench : public testing::Test {
protected:
    void SetUp() override
    {
        settings_clear();
        clock_set_scale(0);
        notices.clear();
        notice_set_sink([](const std::string& text) { notices.push_back(text); });
    }
    void TearDown() override
    {
        // The sink goes first, so nothing after this point adds to notices.
        notice_set_sink(nullptr);
        settings_clear();
        bench_stop();
    }

    // A fresh bench with these [bench] keys and no others.
    static void start(std::initializer_list<std::pair<const char*, const char*>> keys = {})
    {
        settings_clear();
        for (const auto& [key, value] : keys)
            settings_set("bench", key, value);
        std::string error;
        // ASSERT_TRUE leaves only this function, not the test that called it; a failed start is
        // still recorded as a failure.
        ASSERT_TRUE(bench_start(error)) << error;
    }

    // Everything the talker has now, with the EOI positions marked as '|'.
    static std::string take_reply(int address)
    {
        std::string reply;
        for (;;) {
            // The loop runs past an EOI until the talker has no byte ready. A second message or a
            // misplaced EOI would therefore show up in the text, and a reply still waiting for its
            // latency gives an empty string.
            const bench_talk t = bench_gpib_talk(address, clock_now_ms());
            if (t.kind != bench_talk::byte)
                return reply;
            reply += static_cast<char>(t.value);
            if (t.eoi)
                reply += '|';
        }
    }

    static bool send(int address, const std::string& text)
    {
        // The LF and the EOI fall on the same byte, which ends the message once, not twice. The
        // result tells whether a device listened.
        const std::string message = text + "\n";
        return bench_gpib_listen(address, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                 true);
    }

    static std::string ask(int address, const std::string& text)
    {
        // The result of send is ignored, so an absent device and a command without a reply both
        // come back as "".
        send(address, text);
        return take_reply(address);
    }

    static void power_on()
    {
        // The levels are set before the output goes on. Both must be above 0 for the device to
        // count as powered, whatever the order.
        send(PSU, "VOLT 24.7;CURR 0.01");
        send(PSU, "OUTP ON");
    }

    static double reading(int address, const std::string& query)
    {
        // atof stops at the CR and gives 0 for an empty reply, so an expected 0 does not prove
        // that the meter answered. It would also give 0 for the counter's "F" header, which is why
        // counter replies are parsed from their second character.
        return std::atof(ask(address, query).c_str());
    }
};

// Distinct values per item, so that a reading tells which item it came from.
const std::initializer_list<std::pair<const char*, const char*>> distinct_items = {
    {"item1", "11"}, {"item2", "0.022"}, {"item3", "33"}, {"item4", "44"}, {"item5", "55e6"}, {"item6", "0.066"},
};

TEST_F(Bench, MeterSeesTheItemItsFunctionAndTheFixtureSelect)
{
    // The rows with a value are the five routes to a meter: 0x68 with f5 reaches item 2, so 0.022.
    // The rows with 0 pair a fixture byte and a function that no route joins, such as 0x70 with
    // f5. Item 5 is missing because it goes to the counter.
    struct Case {
        uint8_t fixture;
        const char* setup;
        double expected;
    } cases[] = {
        {0x70, "f1r0s1", 11},    {0x68, "f5r0s1", 0.022}, {0x68, "f1r0s1", 33}, {0x64, "f1r0s1", 44},
        {0x68, "f2r0s1", 0.066}, {0x70, "f5r0s1", 0},     {0x70, "f2r0s1", 0},  {0x64, "f5r0s1", 0},
        {0x64, "f2r0s1", 0},     {0x00, "f1r0s1", 0},     {0x02, "f1r0s1", 0},  {0x01, "f5r0s1", 0},
    };
    start(distinct_items);
    // Powered once before the loop, so all the rows read the same device.
    power_on();
    for (const auto& c : cases) {
        ASSERT_TRUE(bench_port_write(0x301, c.fixture));
        // The set-up gives no reply; the "?" on the next line triggers the reading with the
        // function chosen here.
        send(DMM, c.setup);
        EXPECT_DOUBLE_EQ(reading(DMM, "?"), c.expected) << "fixture " << int(c.fixture) << " " << c.setup;
    }
}

TEST_F(Bench, DeviceIsSilentUnlessTheSupplyPowersIt)
{
    // Powered means output on, voltage above 0 and current limit above 0; the unpowered rows break
    // one or more of these.
    struct Case {
        const char* name;
        std::vector<const char*> psu_commands;
        bool powered;
    } cases[] = {
        {"never switched on", {"VOLT 24.7;CURR 0.01"}, false},
        {"on", {"VOLT 24.7;CURR 0.01", "OUTP ON"}, true},
        {"on at 0 V", {"VOLT 0;CURR 0.01", "OUTP ON"}, false},
        {"on without a current limit", {"VOLT 24.7;CURR 0", "OUTP ON"}, false},
        {"switched off again", {"VOLT 24.7;CURR 0.01", "OUTP ON", "VOLT 0;CURR 0", "OUTP OFF"}, false},
    };
    for (const auto& c : cases) {
        // A new start switches the supply off and zeroes its levels, so no case inherits power
        // from the one before.
        start(distinct_items);
        for (const char* command : c.psu_commands)
            send(PSU, command);
        bench_port_write(0x301, 0x70);
        send(DMM, "f1r0s1");
        EXPECT_DOUBLE_EQ(reading(DMM, "?"), c.powered ? 11 : 0) << c.name;
        send(COUNTER, "IN");
        // The + 1 steps over the "F" in front of the number.
        EXPECT_DOUBLE_EQ(std::atof(ask(COUNTER, "FN5").c_str() + 1), c.powered ? 55e6 : 0) << c.name;
        // The supply measures the device's current itself, so item 2 arrives here without the 0x68
        // fixture setting a meter needs.
        EXPECT_DOUBLE_EQ(reading(PSU, "MEAS:CURR?"), c.powered ? 0.022 : 0) << c.name;
    }
}

TEST_F(Bench, RepliesEndInCrLfWithEoiOnTheLf)
{
    start();
    power_on();
    EXPECT_EQ(ask(PSU, "meas:curr?"), "+3.85000E-03\r\n|");
    // Two queries in one message share one reply: a ';' between the values, then a single CR LF
    // and a single EOI.
    EXPECT_EQ(ask(PSU, "VOLT?;CURR?"), "+2.47000E+01;+1.00000E-02\r\n|");
    send(COUNTER, "IN");
    EXPECT_EQ(ask(COUNTER, "FN5"), "F+4.40125E+08\r\n|");
    bench_port_write(0x301, 0x70);
    // A set-up alone leaves the output empty, so not even a CR LF is sent.
    EXPECT_EQ(ask(DMM, "f1r0s1"), "");
    EXPECT_EQ(ask(DMM, "?"), "+2.47000E+01\r\n|");
}

TEST_F(Bench, SupplyTakesScpiInEitherCaseAndLongForm)
{
    start();
    // Mixes the long and short header forms and puts blanks around the ';', which must not end up
    // in the argument or the next header.
    send(PSU, "voltage 12.5 ; Curr 0.2");
    send(PSU, "OUTPut 1");
    const bench_state s = bench_inspect();
    EXPECT_TRUE(s.supply_on);
    EXPECT_DOUBLE_EQ(s.supply_volt, 12.5);
    EXPECT_DOUBLE_EQ(s.supply_curr, 0.2);
    EXPECT_EQ(ask(PSU, "OUTP?;MEAS:VOLT?"), "1;+1.25000E+01\r\n|");
    EXPECT_TRUE(notices.empty());

    send(PSU, "VOLT abc");
    send(PSU, "OUTP maybe");
    send(PSU, "SYST:BEEP");
    // One notice per refused command, in the order they were sent.
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_NE(notices[0].find("VOLT needs a value"), std::string::npos) << notices[0];
    EXPECT_NE(notices[1].find("OUTP needs ON or OFF"), std::string::npos) << notices[1];
    EXPECT_NE(notices[2].find("\"SYST:BEEP\""), std::string::npos) << notices[2];
    // The refused "VOLT abc" must leave the earlier level standing.
    EXPECT_DOUBLE_EQ(bench_inspect().supply_volt, 12.5);
}

TEST_F(Bench, HeadersMatchInTheirShortOrLongFormOnly)
{
    start();
    power_on();
    // "MEASU" and "OUTPU" lie between the short and the long form and match neither. "MEAS:CURR"
    // fails for want of its question mark, and a bare "?" is a meter command that the supply does
    // not know. The last row shows that empty commands between semicolons are skipped without a
    // notice.
    struct Case {
        const char* query;
        bool answered;
    } cases[] = {
        {"MEAS:CURR?", true},      {"measure:current?", true}, {"Meas:Current?", true},  {"MEASURE:CURR?", true},
        {"MEASU:CURR?", false},    {"MEA:CURR?", false},       {"MEAS:CURR", false},     {"MEAS::CURR?", false},
        {"MEAS:CURR:DC?", false},  {":MEAS:CURR?", false},     {"MEAS:CURRENTS?", false}, {"?", false},
        {"OUTP?", true},           {"output?", true},          {"OUTPU?", false},        {"*idn?", true},
        {"MEAS:CURR?;OUTP?", true}, {" ; ;OUTP? ;", true},
    };
    for (const auto& c : cases) {
        // Cleared for each query, since the check below is that a query gets either a reply or a
        // notice, not both.
        notices.clear();
        const std::string reply = ask(PSU, c.query);
        EXPECT_EQ(!reply.empty(), c.answered) << c.query << " gave " << reply;
        EXPECT_EQ(notices.empty(), c.answered) << c.query;
    }
    EXPECT_EQ(ask(PSU, "MEAS:CURR?;OUTP?"), "+3.85000E-03;1\r\n|");
}

TEST_F(Bench, SpareMetersAnswerTheirQueries)
{
    start({{"item3", "8.25"}, {"item6", "0.031"}, {"resistance", "470"}});
    power_on();
    bench_port_write(0x301, 0x68);
    // The order of the rows matters, as each meter keeps its own function. "read?" at 3 repeats
    // the DC volts chosen by the row above, while "meas?" at 10 still reads DC volts after meter 3
    // has gone on to AC. At 0, "f2r0s1" changes the "?" reading from 8.25 to 0.031.
    struct Case {
        int address;
        const char* query;
        const char* reply;
    } cases[] = {
        {3, "MEAS:VOLT:DC?", "+8.25000E+00\r\n|"}, {3, "read?", "+8.25000E+00\r\n|"},
        {3, "meas?", "+8.25000E+00\r\n|"},         {3, "MEAS:RES?", "+4.70000E+02\r\n|"},
        {3, "TRIG:DEL MIN", ""},                    {3, "MEAS:VOLT:AC?", "+3.10000E-02\r\n|"},
        {10, "meas?", "+8.25000E+00\r\n|"},         {0, "?", "+8.25000E+00\r\n|"},
        {0, "f2r0s1", ""},                          {0, "?", "+3.10000E-02\r\n|"},
        {22, "*IDN?", "M2 BENCH,MULTIMETER,0,1\r\n|"}, {22, "*opc?", "1\r\n|"},
        {2, "*IDN?", "M2 BENCH,COUNTER,0,1\r\n|"},     {2, "*OPC?", "1\r\n|"},
        {5, "*IDN?", "M2 BENCH,POWER SUPPLY,0,1\r\n|"}, {5, "*OPC?;OUTP?", "1;1\r\n|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask(c.address, c.query), c.reply) << c.address << " " << c.query;
    // Covers "TRIG:DEL MIN" in particular: it has no reply, but it must be accepted quietly.
    EXPECT_TRUE(notices.empty());
}

TEST_F(Bench, UnknownMeterAndCounterCommandsAreNoticedAndChangeNothing)
{
    start(distinct_items);
    power_on();
    bench_port_write(0x301, 0x70);
    send(DMM, "f1r0s1");
    // "f9r0s1" names a function that is not simulated, "f1x0" has an unknown letter and "f" lacks
    // its number. Each must give one notice.
    for (const char* command : {"f9r0s1", "f1x0", "f", "MEAS:POWER?"})
        send(DMM, command);
    for (const char* command : {"FN3", "FNX", "GO"})
        send(COUNTER, command);
    // Four from the meter and three from the counter.
    EXPECT_EQ(notices.size(), 7u);
    // Still item 1 through 0x70, so the meter is still on f1.
    EXPECT_DOUBLE_EQ(reading(DMM, "?"), 11);
}

TEST_F(Bench, NewMessageDropsAnUnreadReply)
{
    start(distinct_items);
    power_on();
    send(COUNTER, "IN");
    send(COUNTER, "FN5");
    // Takes just the "F", leaving the rest of the reply unread.
    const bench_talk first = bench_gpib_talk(COUNTER, clock_now_ms());
    ASSERT_EQ(first.kind, bench_talk::byte);
    EXPECT_EQ(first.value, 'F');
    // Makes the next reading differ from the old one, so leftovers of the first reply could not
    // pass for the new one.
    send(PSU, "OUTP OFF");
    EXPECT_EQ(ask(COUNTER, "FN5"), "F+0.00000E+00\r\n|");
}

TEST_F(Bench, MessagesMayArriveInPiecesAndEndAtEoiWithoutLf)
{
    start();
    // The cut goes through the number: carried out too early, the first piece would set 1 V
    // instead of 10.
    const std::string a = "VOLT 1", b = "0;CURR 0.5";
    bench_gpib_listen(PSU, reinterpret_cast<const unsigned char*>(a.data()), a.size(), false);
    // Without LF or EOI the bytes are only held, so the voltage is still at its start value.
    EXPECT_DOUBLE_EQ(bench_inspect().supply_volt, 0);
    bench_gpib_listen(PSU, reinterpret_cast<const unsigned char*>(b.data()), b.size(), true);
    EXPECT_DOUBLE_EQ(bench_inspect().supply_volt, 10);
    EXPECT_DOUBLE_EQ(bench_inspect().supply_curr, 0.5);
}

TEST_F(Bench, OverlongMessageIsDroppedWithANotice)
{
    start();
    // The valid "VOLT 3" at the front stands well within the limit, yet it must not be carried out
    // either: the message is dropped whole.
    send(PSU, "VOLT 3;" + std::string(2000, ' ') + ";CURR 1");
    EXPECT_DOUBLE_EQ(bench_inspect().supply_volt, 0);
    // About a thousand more characters follow after the limit is passed, and they must not add
    // notices.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("longer than 1024"), std::string::npos) << notices[0];
    // The end of the long message also ends the dropping, so the next one is taken normally.
    send(PSU, "VOLT 3");
    EXPECT_DOUBLE_EQ(bench_inspect().supply_volt, 3);
}

TEST_F(Bench, EachSwitchOnIsANewDeviceAndTheLastValueRepeats)
{
    start({{"item1", "24.6, 24.7,24.8"}, {"item5", "430e6,450e6"}});
    bench_port_write(0x301, 0x70);
    send(DMM, "f1r0s1");
    // Cycle 4 is past the end of both lists. Item 5 has just two entries and already repeats its
    // 450e6 from cycle 3 on.
    const double item1[] = {24.6, 24.7, 24.8, 24.8};
    const double item5[] = {430e6, 450e6, 450e6, 450e6};
    for (int cycle = 0; cycle < 4; ++cycle) {
        power_on();
        send(PSU, "OUTP ON"); // already on: the same device
        EXPECT_EQ(bench_inspect().cycle, cycle + 1);
        EXPECT_DOUBLE_EQ(reading(DMM, "?"), item1[cycle]) << "cycle " << cycle + 1;
        EXPECT_DOUBLE_EQ(std::atof(ask(COUNTER, "FN5").c_str() + 1), item5[cycle]) << "cycle " << cycle + 1;
        // Without this the next power_on would find the output on and start no new cycle.
        send(PSU, "OUTP OFF");
    }
}

TEST_F(Bench, SilentInstrumentsListenButNeverTalkAbsentOnesAreNotOnTheBus)
{
    // Both keys work by kind, not by address: "dmm" silences the spare meters as well, which the
    // query to address 3 checks.
    start({{"silent", "dmm, counter"}, {"absent", "psu"}});
    EXPECT_FALSE(send(PSU, "OUTP ON"));
    EXPECT_FALSE(bench_inspect().supply_on);
    EXPECT_EQ(bench_gpib_talk(PSU, 0).kind, bench_talk::nothing);
    // A silent device still accepts its bytes, whereas sending to an absent one returns false.
    EXPECT_TRUE(send(DMM, "f5r0s1"));
    EXPECT_EQ(ask(DMM, "?"), "");
    EXPECT_EQ(ask(3, "MEAS:RES?"), "");
    EXPECT_TRUE(send(COUNTER, "FN5"));
    EXPECT_EQ(bench_gpib_talk(COUNTER, 0).kind, bench_talk::nothing);
    EXPECT_FALSE(send(7, "?")); // nobody at 7
}

TEST_F(Bench, ReplyIsReadyAfterTheLatency)
{
    start({{"latency_ms", "250"}});
    // The sleep sets the start of the sum: 1000 ms plus the latency of 250 gives the 1250 expected
    // below. The test relies on station time standing at exactly 1000 when the query is sent.
    clock_sleep_ms(1000);
    send(DMM, "?");
    const bench_talk early = bench_gpib_talk(DMM, 1100);
    EXPECT_EQ(early.kind, bench_talk::later);
    EXPECT_DOUBLE_EQ(early.ready_at_ms, 1250);
    // The very instant of ready_at_ms already counts as ready.
    EXPECT_EQ(bench_gpib_talk(DMM, 1250).kind, bench_talk::byte);
}

TEST_F(Bench, PortsHoldFixtureAndLatchAndWalkTheHandlerList)
{
    // Hex and decimal entries may be mixed; 128 comes back as 0x80 below.
    start({{"handler", "0x01, 128,0"}});
    struct Case {
        unsigned port;
        uint8_t value;
    } writes[] = {{0x300, 0xFF}, {0x301, 0x68}, {0x302, 0x12}};
    for (const auto& w : writes)
        EXPECT_TRUE(bench_port_write(w.port, w.value));
    EXPECT_EQ(bench_inspect().fixture_low, 0x68);
    EXPECT_EQ(bench_inspect().fixture_high, 0x12);
    EXPECT_EQ(bench_inspect().handler_out, 0xFF);
    uint8_t value = 0;
    // The fourth read is past the three entries and repeats the last. The 0xFF written above must
    // not appear, since reads of 0x300 do not return the latch.
    for (uint8_t expected : {0x01, 0x80, 0x00, 0x00}) {
        ASSERT_TRUE(bench_port_read(0x300, value));
        EXPECT_EQ(value, expected);
    }
    ASSERT_TRUE(bench_port_read(0x302, value));
    EXPECT_EQ(value, 0x12);
    // 0x303 and 0x2FF are the neighbours just outside the three ports.
    EXPECT_FALSE(bench_port_write(0x303, 1));
    EXPECT_FALSE(bench_port_read(0x2FF, value));

    // Starting without the key brings back the default list of a single 0.
    start();
    ASSERT_TRUE(bench_port_read(0x300, value));
    EXPECT_EQ(value, 0);
}

TEST_F(Bench, BadSettingsAreReportedAndKeepTheEarlierOnes)
{
    struct Case {
        const char* key;
        const char* value;
        const char* message;
    } cases[] = {
        {"item2", "0.004, 0.00x", "item2 = 0.004, 0.00x: entry 2 (0.00x) is not a number"},
        {"item1", "", "item1 = : needs at least one reading"},
        {"item5", "inf", "entry 1 (inf) is not a number"},
        {"silent", "dmm, scope", "unknown instrument scope (known: psu, dmm, counter)"},
        {"absent", "PSU", "unknown instrument PSU"},
        {"latency_ms", "-1", "latency_ms = -1: not a number from 0 to 3600000"},
        {"latency_ms", "fast", "latency_ms = fast: not a number"},
        {"profile", "batch", "profile = batch: unknown profile (known: fixed, lot)"},
        {"seed", "1.5", "seed = 1.5: not a whole number"},
        {"yield", "1.5", "yield = 1.5: not a number from 0 to 1"},
        {"resistance", "-3", "resistance = -3"},
        {"handler", "1, 256", "256 is not a byte value"},
        {"handler", "-1", "-1 is not a byte value"},
        {"handler", "0x1G", "0x1G is not a byte value"},
    };
    for (const auto& c : cases) {
        // A good start comes first, giving the failed one below something to keep.
        start({{"item1", "5"}});
        // Added on top of item1 = 5; the row for item1 replaces that 5 with an empty value.
        settings_set("bench", c.key, c.value);
        std::string error;
        EXPECT_FALSE(bench_start(error)) << c.key << " = " << c.value;
        EXPECT_NE(error.find(std::string("PLATFORM.INI [bench] ")), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        power_on();
        bench_port_write(0x301, 0x70);
        send(DMM, "f1r0s1");
        // A failed start leaves the bench running as well, which is why the commands above are
        // still answered.
        EXPECT_DOUBLE_EQ(reading(DMM, "?"), 5) << "earlier settings kept after " << c.key;
    }
}

// The station's limit tables (production, QC) and calibrations, to check the
// bench's devices against what the station will judge.
struct window {
    // The limits apply to the calibrated value, raw * cal_mul + cal_sum, not to the raw reading.
    double los, his, cal_mul, cal_sum;
};
// For item 2 the nominal 0.00385 A becomes 0.00385 * 1000 - 0.11 = 3.74, inside 3 to 4.5. For item
// 5, 440.125e6 Hz becomes 440.125 + 2.6 = 442.725, inside 430 to 450.
const window prod[6] = {{24.6, 24.8, 1, 0},      {3, 4.5, 1000, -0.11}, {6, 11, 1, -0.35},
                        {2.3, 3.3, 1, -0.2},     {430, 450, 1e-6, 2.6}, {20, 50, 1000, 6.45}};
const window qc[6] = {{24.4, 25, 1, 0},      {3.05, 4.45, 1000, 0}, {6.3, 10.7, 1, 0},
                      {2.4, 3.2, 1, 0.24},   {433, 447, 1e-6, -1},  {22, 47, 1000, 7.4}};

bool passes(const window& w, double raw)
{
    // Reading, calibration and limits are all brought to float, and a value equal to a limit
    // passes.
    const float value = static_cast<float>(w.cal_mul) * static_cast<float>(raw) + static_cast<float>(w.cal_sum);
    return value >= static_cast<float>(w.los) && value <= static_cast<float>(w.his);
}

// The six raw readings of the device of the cycle now on, as the sequence takes them.
std::vector<double> read_device()
{
    // Items 1 to 4 in order. Items 5 and 6 follow separately, because the counter reads the first
    // of them and the raw vector must stay in item order.
    struct Step {
        uint8_t fixture;
        const char* setup;
    } steps[] = {{0x70, "f1r0s1"}, {0x68, "f5r0s1"}, {0x68, "f1r0s1"}, {0x64, "f1r0s1"}};
    std::vector<double> raw;
    // Written with the bare bus calls because send and ask are protected members of the fixture,
    // out of reach for a free function.
    auto dmm = [](const char* setup) {
        std::string m = std::string(setup) + "\n";
        bench_gpib_listen(DMM, reinterpret_cast<const unsigned char*>(m.data()), m.size(), true);
        m = "?\n";
        bench_gpib_listen(DMM, reinterpret_cast<const unsigned char*>(m.data()), m.size(), true);
        std::string reply;
        for (bench_talk t; (t = bench_gpib_talk(DMM, clock_now_ms())).kind == bench_talk::byte;)
            reply += static_cast<char>(t.value);
        return std::atof(reply.c_str());
    };
    for (const auto& s : steps) {
        bench_port_write(0x301, s.fixture);
        raw.push_back(dmm(s.setup));
    }
    const std::string fn5 = "FN5\n";
    bench_gpib_listen(COUNTER, reinterpret_cast<const unsigned char*>(fn5.data()), fn5.size(), true);
    std::string reply;
    for (bench_talk t; (t = bench_gpib_talk(COUNTER, clock_now_ms())).kind == bench_talk::byte;)
        reply += static_cast<char>(t.value);
    raw.push_back(std::atof(reply.c_str() + 1));
    // Item 6 needs the fixture back at 0x68, as the last step left it at 0x64.
    bench_port_write(0x301, 0x68);
    raw.push_back(dmm("f2r0s1"));
    return raw;
}

TEST_F(Bench, DefaultDevicePassesProductionAndQcLimits)
{
    start();
    power_on();
    const auto raw = read_device();
    // These match bench_nominal. Each has at most six significant digits, so the reply format
    // carries it without rounding.
    const double expected[6] = {24.7, 0.00385, 8.5, 2.73, 440.125e6, 0.027};
    for (int i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(raw[i], expected[i]) << "item " << i + 1;
        EXPECT_TRUE(passes(prod[i], raw[i])) << "production, item " << i + 1;
        EXPECT_TRUE(passes(qc[i], raw[i])) << "QC, item " << i + 1;
    }
}

TEST_F(Bench, LotIsReproducibleAndFollowsItsYield)
{
    // Each run starts the bench anew, which puts the cycle count back to 0, so device d of one run
    // has the same cycle number as device d of another.
    auto run_lot = [](const char* seed, const char* yield, int devices) {
        settings_clear();
        std::string error;
        settings_set("bench", "profile", "lot");
        settings_set("bench", "seed", seed);
        settings_set("bench", "yield", yield);
        EXPECT_TRUE(bench_start(error)) << error;
        std::vector<std::vector<double>> lot;
        for (int d = 0; d < devices; ++d) {
            power_on();
            lot.push_back(read_device());
            send(PSU, "OUTP OFF");
        }
        return lot;
    };
    // A device counts as good only if all six items pass both tables.
    auto good = [](const std::vector<double>& raw) {
        for (int i = 0; i < 6; ++i)
            if (!passes(prod[i], raw[i]) || !passes(qc[i], raw[i]))
                return false;
        return true;
    };

    // The draws depend on the seed and the cycle number alone, so equal settings must give equal
    // readings down to the last digit.
    EXPECT_EQ(run_lot("7", "0.5", 20), run_lot("7", "0.5", 20));
    EXPECT_NE(run_lot("7", "0.5", 20), run_lot("8", "0.5", 20));

    int passed = 0;
    // With a yield of 1 no device gets a fault, since the draw stays below 1.
    for (const auto& raw : run_lot("3", "1", 200))
        passed += good(raw);
    // The normal spread has no hard bounds, so up to ten of the 200 may fall outside a window.
    EXPECT_GE(passed, 190) << "a lot of good devices should nearly all pass";

    // With a yield of 0 the draw is not below it, so each device has one item shifted.
    for (const auto& raw : run_lot("3", "0", 50)) {
        int outside_both = 0;
        // One and the same item must fail in both tables. For item 1 a shift of 0.5 from 24.7
        // gives about 24.2 or 25.2, outside 24.6 to 24.8 and also outside 24.4 to 25.
        for (int i = 0; i < 6; ++i)
            outside_both += !passes(prod[i], raw[i]) && !passes(qc[i], raw[i]);
        EXPECT_GE(outside_both, 1) << "every faulty device fails an item in both tables";
    }
}

} // namespace
