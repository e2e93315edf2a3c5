// The digital multimeters: short set-up commands of function, range and
// resolution digits ("f1r0s1"), "?" to trigger and send a reading, and the
// common SCPI measurement queries. Every meter reads the fixture node.
#include "bench/bench_internal.h"

#include <cctype>
#include <charconv>
#include <climits>

namespace {

// Interprets one meter command at a time: a measurement query sets the meter's function and
// replies with the shared bench's reading for it, while a digit set-up just changes the function.
// dmm_command tries the measurement headers first, then the common queries, and hands what is left
// to short_setup. The function is kept per meter in meter_state, so a later "?" measures with what
// the last set-up or query chose.
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The number of a set-up pair: an optional sign and at least one digit,
// saturating as strtol does.
long setup_number(std::string_view text)
{
    // The text must not be empty; short_setup calls this only after finding a digit.
    const bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+')
        text.remove_prefix(1);
    unsigned long magnitude = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // A negative number may reach one further than a positive one. The out-of-range result has to
    // be tested too, since from_chars then leaves magnitude at 0.
    const unsigned long limit = negative ? 0UL - static_cast<unsigned long>(LONG_MIN) : LONG_MAX;
    if (result.ec == std::errc::result_out_of_range || magnitude > limit)
        return negative ? LONG_MIN : LONG_MAX;
    // Negating while unsigned avoids signed overflow at LONG_MIN.
    return negative ? static_cast<long>(0UL - magnitude) : static_cast<long>(magnitude);
}

// "f1r0s1": letter-number pairs. Only a wholly valid set-up is taken.
bool short_setup(meter_state& meter, std::string_view command)
{
    // Works on a copy, so "f5x0" fails at the x with the meter's function unchanged.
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
        const long number = setup_number(command.substr(i + 1, j - i - 1));
        if (letter == 'f') {
            if (number != METER_DCV && number != METER_ACV && number != METER_OHMS && number != METER_DCI &&
                number != METER_ACI) {
                bench_notice("dmm", "function f" + std::to_string(number) + " is not simulated; \"" +
                                        std::string(command) + "\" ignored");
                // True although nothing was set: the notice is already given, and false would make
                // dmm_command add a second one.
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

void measure(meter_state& meter, int function, std::string& replies)
{
    // The query's function stays selected: after "MEAS:VOLT:AC?" a plain "?" reads AC volts again.
    meter.function = function;
    bench_reply_number(replies, device_meter_reading(function));
}

} // namespace

void dmm_command(meter_state& meter, std::string_view command, std::string& replies)
{
    // Without a blank, find_first_of gives npos and the header is the whole command.
    const std::string_view header = command.substr(0, command.find_first_of(" \t"));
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
    else if (!bench_common_query(header, "M2 BENCH,MULTIMETER,0,1", replies) && !short_setup(meter, command))
        bench_notice("dmm", "unknown command \"" + std::string(command) + "\" ignored");
}
