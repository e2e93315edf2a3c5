// Entry point of the m2 station program: brings up the platform (settings,
// clock, stop signals, terminal, speaker) and hands over to the station.
#include "m2.h"

#include "clock.h"
#include "console.h"
#include "frontend.h"
#include "process.h"
#include "settings.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

int refuse(const std::string& message)
{
    std::fprintf(stderr, "m2: %s\n", message.c_str());
    return 1;
}

} // namespace

int main()
{
    std::string error;
    if (!settings_load("PLATFORM.INI", error))
        return refuse(error);

    double scale = 1;
    if (!settings_number("clock", "scale", 1, scale, error))
        return refuse(error);
    if (!std::isfinite(scale) || scale < 0)
        return refuse("PLATFORM.INI [clock] scale = " + settings_text("clock", "scale") +
                      ": must be 1 (real time), 0 (virtual time) or a positive factor");
    clock_set_scale(scale);

    process_catch_stop_signals();
    process_on_stop(m2_safe_state);

    if (!console_start_terminal(error))
        return refuse(error);
    if (!speaker_start(error)) {
        console_stop();
        return refuse(error);
    }
    station_main();
}
