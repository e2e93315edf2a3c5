// The M2 device under test. Its six values are fixed at each supply switch-on
// (a test cycle): taken from the [bench] item lists, or, for a lot, drawn
// around them. A meter sees a value only through the fixture setting and the
// function that reach it, and only while the device is powered.
#include "bench/bench_internal.h"

#include <random>

// A device in the middle of the production and the QC windows once the
// station has calibrated the readings.
const double bench_nominal[BENCH_ITEMS] = {24.7, 0.00385, 8.5, 2.73, 440.125e6, 0.027};

namespace {

// Spread of a good device, and how far off a faulty one is: every faulty
// value is clear of both windows, every good one (within 3 sigma) inside.
const double good_sigma[BENCH_ITEMS] = {0.015, 0.00008, 0.3, 0.04, 0.8e6, 0.0015};
const double fault_offset[BENCH_ITEMS] = {0.5, 0.0015, 3.5, 0.8, 15e6, 0.025};

// Which fixture setting and meter function bring an item to the meter.
struct meter_route {
    uint8_t fixture;
    int function;
    int item; // 0-based
};
const meter_route routes[] = {
    {0x70, METER_DCV, 0},
    {0x68, METER_DCI, 1},
    {0x68, METER_DCV, 2},
    {0x64, METER_DCV, 3},
    {0x68, METER_ACV, 5},
};
constexpr int CURRENT_ITEM = 1;
constexpr int FREQUENCY_ITEM = 4;

double listed(int item, int cycle)
{
    const auto& values = bench.settings.items[item];
    const std::size_t index = static_cast<std::size_t>(cycle > 0 ? cycle - 1 : 0);
    return values[index < values.size() ? index : values.size() - 1];
}

} // namespace

void device_begin_cycle(int cycle)
{
    for (int i = 0; i < BENCH_ITEMS; ++i)
        bench.device[i] = listed(i, cycle);
    if (!bench.settings.lot)
        return;
    // Seeded per cycle, so a device's values do not depend on what was read before.
    std::seed_seq seq{bench.settings.seed, static_cast<unsigned>(cycle)};
    std::mt19937 rng(seq);
    std::uniform_real_distribution<double> unit(0, 1);
    const bool good = unit(rng) < bench.settings.yield;
    for (int i = 0; i < BENCH_ITEMS; ++i)
        bench.device[i] += std::normal_distribution<double>(0, good_sigma[i])(rng);
    if (!good) {
        const int faulty = std::uniform_int_distribution<int>(0, BENCH_ITEMS - 1)(rng);
        bench.device[faulty] += unit(rng) < 0.5 ? -fault_offset[faulty] : fault_offset[faulty];
    }
}

bool device_powered()
{
    const auto& s = bench.supply;
    return s.on && s.volt > 0 && s.curr > 0;
}

double device_meter_reading(int function)
{
    if (function == METER_OHMS)
        return bench.settings.resistance;
    if (!device_powered())
        return 0;
    for (const auto& r : routes)
        if (r.fixture == bench.fixture_low && r.function == function)
            return bench.device[r.item];
    return 0;
}

double device_frequency() { return device_powered() ? bench.device[FREQUENCY_ITEM] : 0; }

double device_supply_current() { return device_powered() ? bench.device[CURRENT_ITEM] : 0; }
