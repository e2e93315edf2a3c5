// The digital multimeters: short set-up commands of function, range and
// resolution digits ("f1r0s1"), "?" to trigger and send a reading, and the
// common SCPI measurement queries. Every meter reads the fixture node.
#include "bench/bench_internal.h"

#include <cctype>
#include <cstdlib>

namespace {

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// "f1r0s1": letter-number pairs. Only a wholly valid set-up is taken.
bool short_setup(meter_state& meter, const std::string& command)
{
    int function = meter.function;
    std::size_t i = 0;
    while (i < command.size()) {
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(command[i])));
        std::size_t j = i + 1;
        if (j < command.size() && (command[j] == '-' || command[j] == '+'))
            ++j;
        const std::size_t digits = j;
        while (j < command.size() && is_digit(command[j]))
            ++j;
        if (!is_letter(command[i]) || j == digits)
            return false;
        const long number = std::strtol(command.c_str() + i + 1, nullptr, 10);
        if (letter == 'f') {
            if (number != METER_DCV && number != METER_ACV && number != METER_OHMS && number != METER_DCI &&
                number != METER_ACI) {
                bench_notice("dmm", "function f" + std::to_string(number) + " is not simulated; \"" + command +
                                        "\" ignored");
                return true;
            }
            function = number;
        } else if (letter != 'r' && letter != 's') {
            return false;
        }
        i = j;
    }
    meter.function = function;
    return true;
}

void measure(meter_state& meter, int function, std::vector<std::string>& replies)
{
    meter.function = function;
    replies.push_back(bench_number(device_meter_reading(function)));
}

} // namespace

void dmm_command(meter_state& meter, const std::string& command, std::vector<std::string>& replies)
{
    const auto blank = command.find_first_of(" \t");
    const std::string header = command.substr(0, blank);
    if (command == "?" || bench_header_is(header, "MEASure?") || bench_header_is(header, "READ?"))
        measure(meter, meter.function, replies);
    else if (bench_header_is(header, "MEASure:VOLTage:DC?") || bench_header_is(header, "MEASure:VOLTage?"))
        measure(meter, METER_DCV, replies);
    else if (bench_header_is(header, "MEASure:VOLTage:AC?"))
        measure(meter, METER_ACV, replies);
    else if (bench_header_is(header, "MEASure:CURRent:DC?") || bench_header_is(header, "MEASure:CURRent?"))
        measure(meter, METER_DCI, replies);
    else if (bench_header_is(header, "MEASure:CURRent:AC?"))
        measure(meter, METER_ACI, replies);
    else if (bench_header_is(header, "MEASure:RESistance?"))
        measure(meter, METER_OHMS, replies);
    else if (bench_header_is(header, "TRIGger:DELay"))
        return; // the simulated meter settles at once, whatever the delay
    else if (bench_header_is(header, "*IDN?"))
        replies.push_back("M2 BENCH,MULTIMETER,0,1");
    else if (!short_setup(meter, command))
        bench_notice("dmm", "unknown command \"" + command + "\" ignored");
}
