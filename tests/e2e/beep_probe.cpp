// The station's verdict beeps through the speaker PLATFORM.INI (in the
// current directory) chooses, on the real clock: the OK beep, 300 ms of
// silence, the NG beep. Notices (which speaker auto took) go to stderr; with
// [trace] file the calls are traced with their times.
#include "console/console.h"
#include "console/start.h"
#include "lib/handler.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/trace.h"

#include <cstdio>
#include <string>

int main()
{
    std::string error;
    const auto trace_file = [] { return settings_text("trace", "file"); };
    if (!settings_load("PLATFORM.INI", error) || (!trace_file().empty() && !trace_open(trace_file(), error)) ||
        !speaker_start(error)) {
        std::fprintf(stderr, "beep_probe: %s\n", error.c_str());
        return 2;
    }
    handler_eot_signal(1);
    delay(300);
    handler_eot_signal(0);
    delay(100);
    process_exit(0);
}
