// The programmable power supply: SCPI settings of voltage, current limit and
// output, and its read-backs. Switching the output on powers a new device
// under test, which starts a test cycle.
#include "bench/bench_internal.h"

#include <cctype>

namespace {

void split_command(const std::string& command, std::string& header, std::string& argument)
{
    const auto blank = command.find_first_of(" \t");
    header = command.substr(0, blank);
    argument = blank == std::string::npos ? "" : command.substr(command.find_first_not_of(" \t", blank));
}

std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool set_level(const char* what, const std::string& argument, double& level)
{
    double value = 0;
    if (!bench_parse_number(argument, value) || value < 0) {
        bench_notice("psu", std::string(what) + " needs a value of 0 or more, got \"" + argument + "\"");
        return false;
    }
    level = value;
    return true;
}

void set_output(const std::string& argument)
{
    const std::string a = upper(argument);
    bool on;
    if (a == "ON" || a == "1")
        on = true;
    else if (a == "OFF" || a == "0")
        on = false;
    else {
        bench_notice("psu", "OUTP needs ON or OFF, got \"" + argument + "\"");
        return;
    }
    if (on && !bench.supply.on)
        device_begin_cycle(++bench.cycle);
    bench.supply.on = on;
}

} // namespace

void psu_command(const std::string& command, std::vector<std::string>& replies)
{
    std::string header, argument;
    split_command(command, header, argument);
    auto& s = bench.supply;
    if (bench_header_is(header, "VOLTage"))
        set_level("VOLT", argument, s.volt);
    else if (bench_header_is(header, "CURRent"))
        set_level("CURR", argument, s.curr);
    else if (bench_header_is(header, "OUTPut"))
        set_output(argument);
    else if (bench_header_is(header, "VOLTage?"))
        replies.push_back(bench_number(s.volt));
    else if (bench_header_is(header, "CURRent?"))
        replies.push_back(bench_number(s.curr));
    else if (bench_header_is(header, "OUTPut?"))
        replies.push_back(s.on ? "1" : "0");
    else if (bench_header_is(header, "MEASure:CURRent?"))
        replies.push_back(bench_number(device_supply_current()));
    else if (bench_header_is(header, "MEASure:VOLTage?"))
        replies.push_back(bench_number(s.on ? s.volt : 0));
    else if (bench_header_is(header, "*IDN?"))
        replies.push_back("M2 BENCH,POWER SUPPLY,0,1");
    else
        bench_notice("psu", "unknown command \"" + command + "\" ignored");
}
