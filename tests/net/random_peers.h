// Query exchanges through the GPIB controller library and a network board
// against a scripted peer of that board (a VXI-11 gateway or a Prologix
// adapter, with one instrument at address 22 behind it), or through a link
// of the instrument's own (VXI-11 to it, a SCPI socket), whose every answer
// is drawn at random: whole, cut, trickled, flooded, late, held in the
// instrument, duplicated, under a wrong xid or record length, a gateway
// error, a dropped or reset connection. Stop requests land at random
// moments too. The run checks what must hold whatever the peer does:
//   - a reading with status 0 is exactly its own query's reply;
//   - no transfer outlives its TIMEOUT by more than the margin asked;
//   - a stop ends the transfer under way within that margin.
// For the suite (a few seconds) and the long run's benchmark.
#pragma once

#include <map>
#include <string>
#include <vector>

struct random_run_options {
    // vxi11 or prologix (the board), instr or socket (the meter's own
    // TCPIP::host::INSTR or TCPIP::host::port::SOCKET, beside the sim board)
    std::string board = "vxi11";
    unsigned long exchanges = 0; // ends after this many, or
    double seconds = 0;          // after this long, whichever comes first (0: no limit)
    double timeout_ms = 200;     // TIMEOUT
    double fault_rate = 0.3;     // share of the peer's answers that are faulty
    double stop_rate = 0.02;     // share of exchanges with a stop request
    double margin_ms = 1000;     // what a transfer may take past TIMEOUT, a stop past its request
    unsigned seed = 1;
};

struct random_run_results {
    unsigned long exchanges = 0;
    unsigned long readings = 0;     // reads with status 0
    unsigned long failed_reads = 0; // reads with status 8
    unsigned long stops = 0;        // stops that ended a transfer under way
    double worst_overrun_ms = 0;    // longest transfer less TIMEOUT (negative: none reached it)
    double worst_stop_ms = 0;       // longest time from a stop request to the end of its transfer
    std::map<std::string, unsigned long> faults; // the peer's faulty answers, by kind
    std::vector<std::string> violations;         // what broke an invariant, first ones
    unsigned long violation_count = 0;
};

random_run_results run_random_exchanges(const random_run_options& options);
