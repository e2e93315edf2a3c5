// random_exchanges: the randomized exchanges of random_peers.h for one board,
// as long as asked, for the benchmark script (benchmarks/random_exchanges.py).
// Prints one line of figures as JSON; exits 1 when an invariant broke.
//   random_exchanges BOARD EXCHANGES [TIMEOUT_MS [FAULT_RATE [SEED]]]
#include "tests/net/random_peers.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Quotes and backslashes get a backslash in front, so a"b becomes "a\"b"; control characters are
// dropped, not escaped.
std::string json_text(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and be
        // dropped as control characters.
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: random_exchanges BOARD EXCHANGES [TIMEOUT_MS [FAULT_RATE [SEED]]]\n");
        return 2;
    }
    random_run_options o;
    o.board = argv[1];
    // 0, which text without a number also gives, sets no limit by count.
    o.exchanges = std::strtoul(argv[2], nullptr, 10);
    if (argc > 3)
        o.timeout_ms = std::atof(argv[3]);
    if (argc > 4)
        o.fault_rate = std::atof(argv[4]);
    if (argc > 5)
        o.seed = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
    o.stop_rate = 0.01;
    const random_run_results r = run_random_exchanges(o);
    std::string faults;
    for (const auto& [kind, count] : r.faults)
        faults += (faults.empty() ? "" : ", ") + json_text(kind) + ": " + std::to_string(count);
    // The run keeps only the first 10 texts, so violation_count can exceed this list.
    std::string violations;
    for (const auto& v : r.violations)
        violations += (violations.empty() ? "" : ", ") + json_text(v);
    // worst_overrun_ms is negative when no completed transfer reached TIMEOUT: at 100 ms, a
    // slowest one of 40 ms gives -60.
    std::printf("{\"board\": \"%s\", \"seed\": %u, \"exchanges\": %lu, \"readings\": %lu, \"failed_reads\": %lu, "
                "\"stops\": %lu, \"worst_overrun_ms\": %.3f, \"worst_stop_ms\": %.3f, \"violations\": %lu, "
                "\"faults\": {%s}, \"first_violations\": [%s]}\n",
                o.board.c_str(), o.seed, r.exchanges, r.readings, r.failed_reads, r.stops, r.worst_overrun_ms,
                r.worst_stop_ms, r.violation_count, faults.c_str(), violations.c_str());
    // A board that does not start counts as a violation too, so that also exits 1.
    return r.violation_count ? 1 : 0;
}
