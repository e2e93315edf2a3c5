// A few seconds of the randomized exchanges against each network board's
// scripted hostile peer, and each link of an instrument's own (random_peers.h); the long run is a benchmark
// (benchmarks/random_exchanges.py). The margins are those a loaded machine
// keeps: 1 s past TIMEOUT, 1 s past a stop request.
#include "tests/net/random_peers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace {

class RandomExchanges : public ::testing::TestWithParam<const char*> {};

TEST_P(RandomExchanges, EveryReadingIsItsOwnReplyAndEveryTransferEndsInTime)
{
    random_run_options o;
    o.board = GetParam();
    o.seconds = 4;
    o.timeout_ms = 100;
    o.fault_rate = 0.2;
    o.stop_rate = 0.05;
    o.margin_ms = 1000;
    o.seed = static_cast<unsigned>(std::time(nullptr));
    const random_run_results r = run_random_exchanges(o);
    std::printf("%s (seed %u): %lu exchanges, %lu readings, %lu failed reads, %lu stops; worst %.1f ms past "
                "TIMEOUT, %.1f ms past a stop\n",
                o.board.c_str(), o.seed, r.exchanges, r.readings, r.failed_reads, r.stops, r.worst_overrun_ms,
                r.worst_stop_ms);
    for (const auto& [kind, count] : r.faults)
        std::printf("  %s: %lu\n", kind.c_str(), count);
    EXPECT_EQ(r.violation_count, 0u) << "seed " << o.seed << ", first: " << (r.violations.empty() ? "" : r.violations[0]);
    for (const auto& v : r.violations)
        ADD_FAILURE() << v;
    EXPECT_GT(r.readings, 0u) << "the peer answers most queries";
    EXPECT_GT(r.failed_reads, 0u) << "and spoils some";
    EXPECT_GE(r.faults.size(), 6u) << "many kinds of fault were drawn";
}

INSTANTIATE_TEST_SUITE_P(Boards, RandomExchanges, ::testing::Values("vxi11", "prologix", "instr", "socket"));

} // namespace
