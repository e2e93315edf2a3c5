// The programmable power supply: SCPI settings of voltage, current limit and
// output, and its read-backs. Switching the output on powers a new device
// under test, which starts a test cycle.
#include "bench/bench_internal.h"

namespace {

// Interprets the supply's commands against the shared bench.supply. psu_command splits a command
// into header and argument; a setting goes through set_level or set_output, which check the
// argument before storing it, and a query appends to replies. Switching the output on also draws
// the device that the meters and the counter read until the next switch-on.
void split_command(std::string_view command, std::string_view& header, std::string_view& argument)
{
    const auto blank = command.find_first_of(" \t");
    header = command.substr(0, blank);
    // Needs a trimmed command: "VOLT 12.5" gives "12.5", but a trailing blank with nothing after
    // it would make substr throw.
    argument = blank == std::string_view::npos ? "" : command.substr(command.find_first_not_of(" \t", blank));
}

bool set_level(const char* what, std::string_view argument, double& level)
{
    double value = 0;
    if (!bench_parse_number(argument, value) || value < 0) {
        bench_notice("psu", std::string(what) + " needs a value of 0 or more, got \"" + std::string(argument) + "\"");
        return false;
    }
    // Reached only after both checks, so "VOLT abc" keeps the earlier voltage.
    level = value;
    return true;
}

void set_output(std::string_view argument)
{
    bool on;
    if (bench_equal_upper(argument, "ON") || argument == "1")
        on = true;
    else if (bench_equal_upper(argument, "OFF") || argument == "0")
        on = false;
    else {
        bench_notice("psu", "OUTP needs ON or OFF, got \"" + std::string(argument) + "\"");
        return;
    }
    // Must run before supply.on is updated, as it looks for the change from off to on; a second
    // "OUTP ON" keeps the same device. The first cycle is 1.
    if (on && !bench.supply.on)
        device_begin_cycle(++bench.cycle);
    bench.supply.on = on;
}

} // namespace

void psu_command(std::string_view command, std::string& replies)
{
    std::string_view header, argument;
    split_command(command, header, argument);
    auto& s = bench.supply;
    if (bench_header_is(header, "VOLTage"))
        set_level("VOLT", argument, s.volt);
    else if (bench_header_is(header, "CURRent"))
        set_level("CURR", argument, s.curr);
    else if (bench_header_is(header, "OUTPut"))
        set_output(argument);
    else if (bench_header_is(header, "VOLTage?"))
        bench_reply_number(replies, s.volt);
    else if (bench_header_is(header, "CURRent?"))
        bench_reply_number(replies, s.curr);
    else if (bench_header_is(header, "OUTPut?"))
        bench_reply(replies, s.on ? "1" : "0");
    else if (bench_header_is(header, "MEASure:CURRent?"))
        bench_reply_number(replies, device_supply_current());
    else if (bench_header_is(header, "MEASure:VOLTage?"))
        bench_reply_number(replies, s.on ? s.volt : 0);
    else if (!bench_common_query(header, "M2 BENCH,POWER SUPPLY,0,1", replies))
        bench_notice("psu", "unknown command \"" + std::string(command) + "\" ignored");
}
