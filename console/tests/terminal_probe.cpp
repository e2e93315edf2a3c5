// A small program on the terminal front end for the tmux test: it paints a
// few cells in known colours, puts the cursor at a known place and shows
// every keystroke it reads as hex, until q. n raises a platform notice, p
// waits for the next key by polling kbhit as the station's command loop
// does, x leaves by std::exit without the exit hooks; the screen tells its pid so that the test can send it a signal.
#include "console/console.h"
#include "console/start.h"

#include "platform/notice.h"
#include "platform/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main()
{
    process_catch_stop_signals();
    std::string error;
    if (!console_start_terminal(error)) {
        std::fprintf(stderr, "terminal_probe: %s\n", error.c_str());
        return 2;
    }
    console_set_banner("PROBE BANNER");
    window(1, 1, 80, 25);
    textattr(0x17);
    clrscr();
    window(3, 2, 12, 2);
    textattr(0x4E); // yellow on red
    clrscr();
    cputs("Colours");
    window(3, 3, 12, 3);
    textattr(0x8A); // blinking light green on black
    clrscr();
    cputs("Blink");
    window(1, 1, 80, 25);
    gotoxy(1, 20);
    cprintf("pid %d ready", static_cast<int>(getpid()));
    for (unsigned count = 1;; ++count) {
        gotoxy(30, 12);
        const int keystroke = bioskey(0);
        gotoxy(1, 10);
        cprintf("key %u %04X ", count, static_cast<unsigned>(keystroke));
        if ((keystroke & 0xFF) == 'n')
            notice("probe notice");
        if ((keystroke & 0xFF) == 'q')
            process_exit(0);
        if ((keystroke & 0xFF) == 'x')
            std::exit(5);
        if ((keystroke & 0xFF) == 'p') {
            cputs("polling");
            while (!kbhit()) {
            }
        }
    }
}
