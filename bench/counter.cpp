// The frequency counter: "IN" puts it back to its start state, "FN<n>" selects
// a function and, for the frequency function 5, measures at once; the reading
// goes out with a one-letter header ("F+4.40125E+08").
#include "bench/bench_internal.h"

#include <cctype>
#include <cstdlib>

namespace {

constexpr long FREQUENCY_FUNCTION = 5;

std::string upper(std::string_view text)
{
    std::string s(text);
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

void counter_command(std::string_view command, std::string& replies)
{
    if (bench_equal_upper(command, "IN"))
        return; // nothing of the start state is simulated beyond the frequency function
    if (bench_common_query(command, "M2 BENCH,COUNTER,0,1", replies))
        return;
    if (command.size() > 2 && bench_equal_upper(command.substr(0, 2), "FN")) {
        const std::string c = upper(command);
        char* end = nullptr;
        const long function = std::strtol(c.c_str() + 2, &end, 10);
        if (*end == '\0' && function == FREQUENCY_FUNCTION) {
            bench_reply_number(replies, device_frequency(), "F");
            return;
        }
        if (*end == '\0') {
            bench_notice("counter", "function " + c + " is not simulated; ignored");
            return;
        }
    }
    bench_notice("counter", "unknown command \"" + std::string(command) + "\" ignored");
}
