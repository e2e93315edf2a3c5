// delay on the station clock, traced like every wait of the station. The
// screen is shown before the wait: the operator looks at it meanwhile.
#include "console/console.h"
#include "console/frontend_ops.h"
#include "console/keyboard.h"

#include "platform/clock.h"
#include "platform/trace.h"

#include <string>

void delay(unsigned ms)
{
    keyboard_note_activity();
    frontend_show();
    if (trace_enabled())
        trace_event("delay", {std::to_string(ms)});
    clock_sleep_ms(ms);
}
