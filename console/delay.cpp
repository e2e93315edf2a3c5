// delay on the station clock, traced like every wait of the station.
#include "console.h"
#include "keyboard.h"

#include "clock.h"
#include "trace.h"

#include <string>

void delay(unsigned ms)
{
    keyboard_note_activity();
    trace_event("delay", {std::to_string(ms)});
    clock_sleep_ms(ms);
}
