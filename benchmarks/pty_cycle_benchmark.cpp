// Figures for the station drawn on a terminal: the terminal front end on an
// 80x25 pseudo-terminal (TERM=screen, or the TERM given), the in-process
// simulated bench, whole loop rounds of the command loop (the result title
// and the wait-mode bar, then a retest under the same device number):
//   the bytes sent to the terminal for the first round and for the next,
//   identical one, and the time a round takes on the terminal and headless
//   (virtual clock: the station's own work only), and with --real-time one round on the
//   real clock on the terminal and one headless: wall time less the 62,000 ms
//   of fixed waits and the 200 ms OK beep, i.e. the station's own overhead,
//   side by side.
// Prints figures; never fails on a number.
//   pty_cycle_benchmark [--real-time] [TERM]
#include "m2/m2.h"

#include "console/console.h"
#include "console/headless.h"
#include "console/start.h"
#include "dio/start.h"
#include "ieee488/start.h"
#include "lib/display.h"
#include "lib/testmain.h"
#include "platform/clock.h"
#include "platform/settings.h"

#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<std::size_t> bytes_out{0};
FILE* report = stdout;

void fail(const std::string& what)
{
    std::fprintf(stderr, "pty_cycle_benchmark: %s\n", what.c_str());
    std::exit(1);
}

// Reads and counts everything the station sends, as a terminal would.
void drain(int master)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            return;
        bytes_out += static_cast<std::size_t>(n);
    }
}

// Once the reader has taken all the station sent: the count no longer grows.
std::size_t settled_count()
{
    std::size_t last = bytes_out;
    for (;;) {
        usleep(50000);
        const std::size_t now = bytes_out;
        if (now == last)
            return now;
        last = now;
    }
}

void start_station(double scale)
{
    settings_clear();
    clock_set_scale(scale);
    speaker_use_recorder();
    std::string error;
    if (!dio_start(error) || !ieee488_start(error))
        fail(error);
    start_routine();
    ts.itestitem = DEVICE_M2;
    ts.itestmode = MODE_PROD;
    load_spec(td);
    ts.dnum = 1;
    clrscr();
    screen(1);
    clrscr();
    testmessage();
}

// One round of the command loop with F8: what it draws before it waits for
// the key, then the cycle.
void round_of_loop()
{
    hmenu();
    display_screen_basemenu_waitmode();
    test_message();
    test_routine();
    eot_routine();
}

// Mean wall time of a round on the virtual clock, in ms.
double virtual_round_ms()
{
    constexpr int ROUNDS = 200;
    const double begin = clock_real_ms();
    for (int i = 0; i < ROUNDS; ++i)
        round_of_loop();
    return (clock_real_ms() - begin) / ROUNDS;
}

double real_time_overhead()
{
    start_station(1);
    const double begin = clock_real_ms();
    round_of_loop();
    return clock_real_ms() - begin - (62000 + 200);
}

} // namespace

int main(int argc, char** argv)
{
    bool real_time = false;
    std::string term = "screen";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--real-time") == 0)
            real_time = true;
        else
            term = argv[i];
    }
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        fail(std::string("no pseudo-terminal: ") + std::strerror(errno));
    // The figures go to the real standard output; the station's to the pty.
    report = fdopen(dup(STDOUT_FILENO), "w");
    if (!report || dup2(slave, STDIN_FILENO) < 0 || dup2(slave, STDOUT_FILENO) < 0)
        fail(std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno));
    std::thread(drain, master).detach();
    setenv("TERM", term.c_str(), 1);
    std::string error;
    if (!console_start_terminal(error))
        fail(error);

    start_station(0);
    const std::size_t before = settled_count();
    round_of_loop();
    const std::size_t first = settled_count();
    round_of_loop();
    const std::size_t next = settled_count();
    std::fprintf(report, "TERM=%s 80x25: %zu bytes for the main screen, %zu for the first round, %zu for the next\n",
                 term.c_str(), before, first - before, next - first);
    const double terminal_round = virtual_round_ms();
    console_start_headless();
    const double headless_round = virtual_round_ms();
    std::fprintf(report, "virtual-clock round: %.3f ms on the terminal, %.3f ms headless\n", terminal_round,
                 headless_round);
    if (real_time) {
        if (!console_start_terminal(error))
            fail(error);
        const double on_terminal = real_time_overhead();
        console_start_headless();
        const double headless = real_time_overhead();
        std::fprintf(report, "real-time round, station overhead: %.3f ms on the terminal, %.3f ms headless\n",
                     on_terminal, headless);
    }
    console_stop();
    std::fflush(report);
    std::_Exit(0); // the reader thread stays in its read
}
