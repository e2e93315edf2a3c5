// Figures for whole test cycles of the station (test_message, the 26-step
// sequence, eot_routine) on the headless console and the in-process simulated
// bench with no instrument latency:
//   cycles per second on the virtual clock (Google Benchmark), and with
//   --real-time one cycle on the real clock: its wall time less the 62,000 ms
//   of fixed waits and the 200 ms OK beep, i.e. the station's own overhead.
// Prints figures; never fails on a number.
#include "m2/m2.h"

#include "console/headless.h"
#include "console/start.h"
#include "dio/start.h"
#include "ieee488/start.h"
#include "platform/clock.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void start_station(double scale)
{
    settings_clear();
    clock_set_scale(scale);
    console_start_headless();
    console_reset();
    speaker_use_recorder();
    std::string error;
    if (!dio_start(error) || !ieee488_start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    start_routine();
    ts.itestitem = DEVICE_M2;
    ts.itestmode = MODE_PROD;
    load_spec(td);
}

void run_cycle()
{
    test_message();
    test_routine();
    eot_routine();
}

void BM_VirtualClockCycle(benchmark::State& state)
{
    start_station(0);
    for (auto _ : state) {
        run_cycle();
        if (ts.result != 1)
            state.SkipWithError("the nominal device failed");
    }
    state.counters["cycles/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VirtualClockCycle);

void real_time_cycle()
{
    start_station(1);
    const double begin = clock_real_ms();
    run_cycle();
    const double wall = clock_real_ms() - begin;
    const double waits = 62000 + 200;
    std::printf("real-time cycle: %.3f ms wall, %.0f ms of waits and beep, station overhead %.3f ms\n", wall,
                waits, wall - waits);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--real-time") == 0) {
        real_time_cycle();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
