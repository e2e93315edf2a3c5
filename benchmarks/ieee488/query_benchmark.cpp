// Figures for one meter query through the controller library, the sim board
// and the bench (send "?", read the reply), and for one whole test cycle's
// bus traffic, on the virtual clock. Prints times; never fails on a number.
#include "ieee488/start.h"

#include "bench/bench.h"
#include "ieee488/ieee488.h"
#include "platform/clock.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void start()
{
    clock_set_scale(0);
    settings_clear();
    std::string error;
    if (!bench_start(error) || !ieee488_start_board(sim_board, board_config{}, error))
        std::abort();
}

void send(int16_t address, const char* text)
{
    int16_t status;
    IEEE488_SEND(address, text, -1, status);
}

float query(int16_t address, const char* text)
{
    char reply[81];
    int16_t length, status;
    send(address, text);
    IEEE488_ENTER(reply, 80, length, address, status);
    return static_cast<float>(std::atof(reply));
}

void BM_MeterQuery(benchmark::State& state)
{
    start();
    send(5, "VOLT 24.7;CURR 0.01");
    send(5, "OUTP ON");
    bench_port_write(0x301, 0x70);
    send(22, "f1r0s1");
    for (auto _ : state)
        benchmark::DoNotOptimize(query(22, "?"));
}
BENCHMARK(BM_MeterQuery);

void BM_CycleTraffic(benchmark::State& state)
{
    start();
    for (auto _ : state) {
        send(5, "VOLT 24.7;CURR 0.01");
        send(5, "OUTP ON");
        send(22, "f1r0s1");
        for (uint8_t fixture : {0x70, 0x68, 0x68, 0x64}) {
            bench_port_write(0x301, fixture);
            benchmark::DoNotOptimize(query(22, "?"));
        }
        send(2, "IN");
        benchmark::DoNotOptimize(query(2, "FN5"));
        send(22, "f2r0s1");
        benchmark::DoNotOptimize(query(22, "?"));
        send(5, "VOLT 0;CURR 0");
        send(5, "OUTP OFF");
    }
}
BENCHMARK(BM_CycleTraffic);

} // namespace

BENCHMARK_MAIN();
