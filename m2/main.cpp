// Entry point of the m2 station program: splits off the guardian, brings up
// the platform (settings, clock, ports, the run folder's lock, trace, GPIB
// board, stop signals, terminal, speaker) and hands over to the station,
// which reads no settings of its own. The command line holds nothing but
// --help or --version.
#include "m2/m2.h"

#include "bench/bench.h"
#include "console/start.h"
#include "dio/start.h"
#include "ieee488/start.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/guard.h"
#include "platform/notice.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/trace.h"
#include "platform/version.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

const char* const USAGE =
    "usage: m2 [--help | --version]\n"
    "The M2 test station on the 80x25 terminal it is started from. It reads\n"
    "PLATFORM.INI and IEEE488.INI from the current directory (missing: the\n"
    "simulated bench) and saves data files to data/ there.\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "Exit status: 1 Esc, 2 wrong usage, 3 a refused start, 4 the supply or the\n"
    "fixture may be on, 255 X in the mode menu, 128 + N stopped by signal N.\n"
    "See m2(1) and m2.ini(5).\n";

// The station takes no arguments of its own: anything but one --help or one
// --version is refused, so that a typo never starts a station on defaults.
// Returns the exit status when the command line ends the program, else -1.
int command_line(int argc, char** argv)
{
    if (argc == 1)
        return -1;
    const std::string first = argv[1];
    if (argc == 2 && first == "--help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && first == "--version") {
        std::printf("m2 %s\n", m2_version);
        return 0;
    }
    const bool known = first == "--help" || first == "--version";
    std::fprintf(stderr, "m2: unexpected argument %s\n%s", known ? argv[2] : argv[1], USAGE);
    return EXIT_STATUS_USAGE;
}

int refuse(const std::string& message)
{
    std::fprintf(stderr, "m2: %s\n", message.c_str());
    return EXIT_STATUS_REFUSED;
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

int main(int argc, char** argv)
{
    const int status = command_line(argc, argv);
    if (status >= 0)
        return status;

    // The operator's notices are kept in the system log too, under the
    // station's name: the screen shows only the latest, and only while it runs.
    notice_log_open(program_invocation_short_name);

    // From here on the program the user started is the guardian, and the
    // station goes on in its child.
    console_keep_terminal_modes();
    guard_start({m2_guardian_safe_state, console_give_terminal_back});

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

    // The ports are the one thing privileges are for: every file named in
    // the settings (trace, serial adapter, data files) is opened as the user.
    if (!dio_start(error) || !process_drop_privileges(error))
        return refuse(error);
    if (!run_folder_lock(error))
        return refuse(error);

    const std::string trace_file = settings_text("trace", "file");
    if (!trace_file.empty() && !trace_open(trace_file, error))
        return refuse("PLATFORM.INI [trace] file: " + error);

    if (!ieee488_start(error))
        return refuse(error);
    // Fixed waits are settling times of real relays and instruments: only a
    // bench that is simulated throughout may run on another clock.
    if (scale != 1 && (ieee488_reaches_real_instruments() || !dio_backend_is_simulated()))
        return refuse("PLATFORM.INI [clock] scale = " + settings_text("clock", "scale") +
                      ": a clock other than real time needs both the GPIB board and the ports simulated");
    // A swapped instrument would give plausible, wrong readings.
    if (!ieee488_check_identities(error))
        return refuse(error);

    process_catch_stop_signals();
    process_on_stop(m2_safe_state);
    process_on_continue(m2_station_continued);

    if (!console_start_terminal(error))
        return refuse(error);
    if (!speaker_start(error)) {
        console_stop();
        return refuse(error);
    }
    console_set_banner(simulation_banner());
    station_main();
}
