// The station's main program: the start-up steps in their fixed order, then
// the command loop that moves the device number and runs test cycles until
// Esc ends the run.
#include "m2/m2.h"

#include "console/console.h"
#include "console/keys.h"
#include "lib/datafile.h"
#include "lib/display.h"
#include "platform/process.h"

namespace {

void test_cycle()
{
    test_message();
    test_routine();
    eot_routine();
}

} // namespace

void exit_routine()
{
    m2_confirm_safe_at_exit();
    process_exit(EXIT_STATUS_ESC);
}

void station_main()
{
    start_routine();
    select_test_device();
    select_test_mode();
    load_spec(td);
    init_data_file();
    clrscr();
    screen(1);
    clrscr();
    testmessage();

    for (;;) {
        uint16_t key;
        hmenu();
        menu(key);
        if (key == CMD_ENTER)
            key = CMD_F9;
        switch (key) {
        case CMD_F9:
            ++ts.dnum;
            test_cycle();
            break;
        case CMD_F8:
            test_cycle();
            break;
        case CMD_F1:
            ++ts.dnum;
            display_screen_devicenum(ts.dnum);
            break;
        case CMD_F2:
            if (ts.dnum >= 1)
                --ts.dnum;
            display_screen_devicenum(ts.dnum);
            break;
        case CMD_ESC:
            screen(1);
            clrscr();
            exit_routine();
        default:
            break;
        }
    }
}
