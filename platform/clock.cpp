// Station time is derived from CLOCK_MONOTONIC divided by the scale, or kept as
// a counter when the clock is virtual.
#include "platform/clock.h"

#include "platform/process.h"
#include "platform/settings.h"

#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <ctime>

namespace {

// How much of a real wait is spent on the CPU instead of asleep: more than
// the wake-up time of an idle machine, whose cores sleep deeply (a timed wait
// then ends up to 0.1 ms late); 14 waits a cycle cost 3.5 ms of CPU in 62 s.
// Waits for the operator's keys never come here.
constexpr double PRECISE_END_MS = 0.25;

double scale = 1.0;
double origin_ms = clock_real_ms();
double virtual_ms = 0.0;

double real_elapsed_ms() { return clock_real_ms() - origin_ms; }

} // namespace

void clock_set_scale(double s)
{
    scale = s < 0 ? 0 : s;
    clock_reset();
}

double clock_scale() { return scale; }

bool clock_is_virtual() { return scale == 0; }

double clock_now_ms()
{
    if (scale == 0)
        return virtual_ms;
    return real_elapsed_ms() / scale;
}

void clock_sleep_ms(double ms)
{
    process_check_stop();
    if (!(ms > 0))
        return;
    if (scale == 0) {
        virtual_ms += ms;
        return;
    }
    // Sleep against a deadline so that wake-ups by unrelated signals do not
    // shorten the wait; the stop descriptor ends it early. The kernel lets a
    // poll run late by 0.1 % of its timeout or the thread's timer slack
    // (50 us by default), whichever is more, and the wake-up itself takes tens
    // of microseconds: so the slack is cut to the least, each poll asks for
    // that much less than is left, and the last PRECISE_END_MS are waited out
    // on the CPU.
    static thread_local const bool slack_cut = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)slack_cut; // without it the waits are only a little later
    const double deadline = real_elapsed_ms() + ms * scale;
    for (;;) {
        const double left = deadline - real_elapsed_ms();
        if (left <= 0)
            break;
        // At most an hour per poll: a longer wait (a slow clock) would not
        // fit the timespec and make the poll fail at once, again and again.
        const double ask = std::min(left * 0.998 - PRECISE_END_MS, 3600000.0);
        if (ask <= 0) {
            while (real_elapsed_ms() < deadline) {
            }
            break;
        }
        const auto ns = static_cast<long long>(ask * 1e6);
        const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // While a stop is already being carried out its descriptor stays
        // readable; a wait inside the stop must not spin on it.
        pollfd wake{process_stop_requested() ? -1 : process_wake_fd(), POLLIN, 0};
        ppoll(&wake, 1, &timeout, nullptr);
        process_check_stop();
    }
}

void clock_advance_ms(double ms)
{
    if (scale == 0 && ms > 0)
        virtual_ms += ms;
}

void clock_reset()
{
    origin_ms = clock_real_ms();
    virtual_ms = 0.0;
}

double clock_real_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

settings_section clock_settings_keys() { return {"clock", {"scale"}}; }
