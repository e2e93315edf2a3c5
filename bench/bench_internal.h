// What the parts of the bench share: its settings, the state of the supply,
// the meters, the counter, the fixture and the device under test, and the
// command interpreters of each instrument. Not for users of the bench.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr int BENCH_ITEMS = 6;

enum bench_instrument_kind { BENCH_PSU, BENCH_DMM, BENCH_COUNTER, BENCH_KINDS };

struct bench_settings {
    std::vector<double> items[BENCH_ITEMS]; // raw readings per cycle, last repeats
    bool silent[BENCH_KINDS] = {};          // listens, never talks
    bool absent[BENCH_KINDS] = {};          // not on the bus
    double latency_ms = 0;                  // from a query's end to its reply
    bool lot = false;                       // profile = lot: a drawn device per cycle
    unsigned seed = 1;
    double yield = 0.9;                     // share of good devices in a lot
    double resistance = 1000;               // what MEAS:RES? reads, ohms
    std::vector<uint8_t> handler = {0};     // successive reads of port 0x300, last repeats
};

// Reads [bench]; on an error `settings` is left unchanged.
bool bench_read_settings(bench_settings& settings, std::string& error);

// The nominal good device the bench simulates without settings, in
// instrument units (V, A, V, V, Hz, V).
extern const double bench_nominal[BENCH_ITEMS];

// Meter functions of the short set-up commands ("f1", "f2", "f5", ...).
enum meter_function { METER_DCV = 1, METER_ACV = 2, METER_OHMS = 3, METER_DCI = 5, METER_ACI = 6 };

struct bench_supply {
    double volt = 0;
    double curr = 0;
    bool on = false;
};

struct bench_world {
    bench_settings settings;
    bench_supply supply;
    uint8_t fixture_low = 0;  // 0x301
    uint8_t fixture_high = 0; // 0x302
    uint8_t handler_latch = 0; // last byte written to 0x300
    std::size_t handler_reads = 0;
    int cycle = 0;
    double device[BENCH_ITEMS] = {}; // the device of the current cycle
};

extern bench_world bench;

// The device under test: draws the values of cycle `cycle` (1 = first) into
// bench.device, and tells what a meter sees.
void device_begin_cycle(int cycle);
bool device_powered();
// A meter reading in `function` across the fixture as it is set now.
double device_meter_reading(int function);
// The frequency at the counter's input.
double device_frequency();
// The current the device draws from the supply.
double device_supply_current();

// Command interpreters: one command (a ';'-separated part of a message,
// trimmed); a query's reply is added to `replies` with bench_reply.
void psu_command(std::string_view command, std::string& replies);
struct meter_state {
    int function = METER_DCV;
};
void dmm_command(meter_state& meter, std::string_view command, std::string& replies);
void counter_command(std::string_view command, std::string& replies);

// Text helpers of the command interpreters.
// The next non-empty command of `message`, trimmed; `message` keeps the rest.
// False when none is left.
bool bench_next_command(std::string_view& message, std::string_view& command);
std::string_view bench_trim(std::string_view text);
// `text` equals `upper_text` ignoring case.
bool bench_equal_upper(std::string_view text, std::string_view upper_text);
// Matches a SCPI header against a pattern whose upper-case letters are the
// short form: "MEASure:CURRent?" matches "MEAS:CURR?", "measure:current?".
bool bench_header_is(std::string_view header, std::string_view pattern);
// The IEEE 488.2 common queries every instrument answers: *IDN? with
// `identity`, *OPC? with 1 (the bench carries out each command at once).
// False for any other header.
bool bench_common_query(std::string_view header, std::string_view identity, std::string& replies);
// Adds a query's reply to those of the message so far, ';' between them.
void bench_reply(std::string& replies, std::string_view reply);
// A reading as a reply: `prefix`, then the number as "+2.47000E+01".
void bench_reply_number(std::string& replies, double value, std::string_view prefix = {});
bool bench_parse_number(std::string_view text, double& value);
void bench_notice(const char* instrument, const std::string& text);
