// Figures for whole test cycles of the station (test_message, the 26-step
// sequence, eot_routine) on the headless console and the in-process simulated
// bench with no instrument latency:
//   cycles per second on the virtual clock (Google Benchmark), beside the
//   same cycle over a trivial instrument model (a board that hands out canned
//   replies, ports that only keep the byte): the floor that the simulated
//   bench's own work sits on;
//   with --real-time one cycle on the real clock: its wall time less the
//   62,000 ms of fixed waits and the 200 ms OK beep, i.e. the station's own
//   overhead.
// Prints figures; never fails on a number.
#include "m2/m2.h"

#include "console/headless.h"
#include "console/start.h"
#include "dio/backend.h"
#include "dio/start.h"
#include "ieee488/board.h"
#include "ieee488/start.h"
#include "lib/gpib.h"
#include "platform/clock.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The trivial instrument model: every send is taken, every read gets the
// next canned reply of its address (a good device's raw readings).
const char* const meter_replies[] = {"24.70\r\n", "0.00396\r\n", "8.55\r\n", "2.95\r\n", "0.02495\r\n"};
const char* const counter_reply = "F437525000\r\n";
unsigned meter_reads = 0;

bool trivial_open(const board_config&, std::string&) { return true; }
void trivial_close() {}
board_status trivial_clear(int, transfer&) { return board_status::ok; }
board_status trivial_write(int, const unsigned char*, std::size_t, transfer&) { return board_status::ok; }
board_status trivial_read(int address, board_sink sink, void* context, transfer&)
{
    const char* reply = address == COUNTER_ADDR ? counter_reply : meter_replies[meter_reads++ % 5];
    for (const char* c = reply; *c && sink(context, static_cast<unsigned char>(*c), c[1] == '\0');)
        ++c;
    return board_status::ok;
}
const gpib_board trivial_board = {
    .name = "trivial",
    .simulated = true,
    .open = trivial_open,
    .close = trivial_close,
    .interface_clear = trivial_clear,
    .write = trivial_write,
    .read = trivial_read,
    .device_clear = nullptr,
    .sync = nullptr,
    .reconnect = nullptr,
};

uint8_t port_bytes[3];
bool trivial_port_open(std::string&) { return true; }
bool trivial_write8(unsigned port, uint8_t value, std::string&)
{
    port_bytes[port - 0x300] = value;
    return true;
}
bool trivial_write16(unsigned port, uint16_t value, std::string&)
{
    port_bytes[port - 0x300] = static_cast<uint8_t>(value);
    port_bytes[port - 0x300 + 1] = static_cast<uint8_t>(value >> 8);
    return true;
}
bool trivial_read8(unsigned port, uint8_t& value, std::string&)
{
    value = port_bytes[port - 0x300];
    return true;
}
const port_backend trivial_ports = {
    .name = "trivial",
    .simulated = true,
    .open = trivial_port_open,
    .close = trivial_close,
    .write8 = trivial_write8,
    .write16 = trivial_write16,
    .read8 = trivial_read8,
    .read_back16 = nullptr,
};

void start_station(double scale, bool trivial = false)
{
    settings_clear();
    clock_set_scale(scale);
    console_start_headless();
    console_reset();
    speaker_use_recorder();
    std::string error;
    if (trivial ? !dio_start_backend(trivial_ports, error) || !ieee488_start_board(trivial_board, {}, error)
                : !dio_start(error) || !ieee488_start(error)) {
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

void cycles(benchmark::State& state, bool trivial)
{
    start_station(0, trivial);
    for (auto _ : state) {
        run_cycle();
        if (ts.result != 1)
            state.SkipWithError("the device failed");
    }
    state.counters["cycles/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void BM_VirtualClockCycle(benchmark::State& state) { cycles(state, false); }
BENCHMARK(BM_VirtualClockCycle);

void BM_TrivialModelCycle(benchmark::State& state) { cycles(state, true); }
BENCHMARK(BM_TrivialModelCycle);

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
