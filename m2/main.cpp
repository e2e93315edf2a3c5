// Entry point of the m2 station program: brings up the platform (settings,
// clock, trace, ports, GPIB board, stop signals, terminal, speaker) and hands
// over to the station, which reads no settings of its own.
#include "m2/m2.h"

#include "bench/bench.h"
#include "console/start.h"
#include "dio/start.h"
#include "ieee488/start.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/trace.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

int refuse(const std::string& message)
{
    std::fprintf(stderr, "m2: %s\n", message.c_str());
    return 1;
}

// The line under the 80x25 screen, so that nobody takes simulated results for
// real ones.
std::string simulation_banner()
{
    const bool gpib = ieee488_board_is_simulated();
    const bool ports = dio_backend_is_simulated();
    std::string text;
    if (gpib && ports)
        text = "SIMULATED BENCH: instruments, fixture and handler are not real";
    else if (gpib)
        text = "SIMULATED INSTRUMENTS: GPIB readings are not real";
    else if (ports)
        text = "SIMULATED FIXTURE: port I/O reaches no real fixture or handler";
    if (clock_is_virtual())
        text += " (virtual clock)";
    else if (clock_scale() != 1)
        text += " (accelerated clock)";
    return text;
}

} // namespace

int main()
{
    std::string error;
    if (!settings_load("PLATFORM.INI", error))
        return refuse(error);
    // A misspelt key or section would otherwise fall back to its default
    // unnoticed: the real clock for scale, a meter that answers for silent.
    if (!settings_check({clock_settings_keys(), trace_settings_keys(), dio_settings_keys(), bench_settings_keys(),
                         speaker_settings_keys()},
                        settings_others::refused, error))
        return refuse(error);

    double scale = 1;
    if (!settings_number("clock", "scale", 1, scale, error))
        return refuse(error);
    if (!std::isfinite(scale) || scale < 0)
        return refuse("PLATFORM.INI [clock] scale = " + settings_text("clock", "scale") +
                      ": must be 1 (real time), 0 (virtual time) or a positive factor");
    clock_set_scale(scale);

    const std::string trace_file = settings_text("trace", "file");
    if (!trace_file.empty() && !trace_open(trace_file, error))
        return refuse("PLATFORM.INI [trace] file: " + error);

    if (!dio_start(error))
        return refuse(error);
    if (!ieee488_start(error))
        return refuse(error);
    // Fixed waits are settling times of real relays and instruments: only a
    // bench that is simulated throughout may run on another clock.
    if (scale != 1 && !(ieee488_board_is_simulated() && dio_backend_is_simulated()))
        return refuse("PLATFORM.INI [clock] scale = " + settings_text("clock", "scale") +
                      ": a clock other than real time needs both the GPIB board and the ports simulated");

    process_catch_stop_signals();
    process_on_stop(m2_safe_state);

    if (!console_start_terminal(error))
        return refuse(error);
    if (!speaker_start(error)) {
        console_stop();
        return refuse(error);
    }
    console_set_banner(simulation_banner());
    station_main();
}
