// The frequency counter: "IN" puts it back to its start state, "FN<n>" selects
// a function and, for the frequency function 5, measures at once; the reading
// goes out with a one-letter header ("F+4.40125E+08").
#include "bench/bench_internal.h"

#include <cctype>
#include <cstdlib>

namespace {

constexpr long FREQUENCY_FUNCTION = 5;

std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

void counter_command(const std::string& command, std::vector<std::string>& replies)
{
    const std::string c = upper(command);
    if (c == "IN")
        return; // nothing of the start state is simulated beyond the frequency function
    if (c == "*IDN?") {
        replies.push_back("M2 BENCH,COUNTER,0,1");
        return;
    }
    if (c.size() > 2 && c.compare(0, 2, "FN") == 0) {
        char* end = nullptr;
        const long function = std::strtol(c.c_str() + 2, &end, 10);
        if (*end == '\0' && function == FREQUENCY_FUNCTION) {
            replies.push_back("F" + bench_number(device_frequency()));
            return;
        }
        if (*end == '\0') {
            bench_notice("counter", "function " + c + " is not simulated; ignored");
            return;
        }
    }
    bench_notice("counter", "unknown command \"" + command + "\" ignored");
}
