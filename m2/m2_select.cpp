// Device and mode selection at start-up: the device type is fixed to the M2;
// the mode comes from a full-screen menu that is drawn again after every
// key until P, Q or S picks a mode or X ends the run.
#include "m2/m2.h"

#include "console/console.h"
#include "platform/process.h"

#include <cctype>
#include <cstring>

namespace {

// The fields are empty when these run, so appending leaves exactly `text`.
template <std::size_t N>
void append_text(char (&field)[N], const char* text)
{
    std::strncat(field, text, N - std::strlen(field) - 1);
}

const char* const MODE_MENU =
    "\t\t\t    ======================   \n"
    "\t\t\t        Select Mode          \n"
    "\t\t\t    ======================   \n"
    "\t\t\t                             \n"
    "\t\t\t         [ P ]  Prod         \n"
    "\t\t\t         [ Q ]  Qc           \n"
    "\t\t\t         [ S ]  Sample       \n"
    "\t\t\t         [ X ]  eXit         \n\n";

const char* const MODE_PROMPT = "\t\t\t     \tselect :            ";

void draw_mode_menu()
{
    clrscr();
    cputs("\n\n\n\n");
    cprintf("\t\t\t    Select Device : %s    \n\n\n\n", ts.stestitem);
    cputs(MODE_MENU);
    cputs(MODE_PROMPT);
}

} // namespace

void select_test_device()
{
    ts.itestitem = DEVICE_M2;
    append_text(ts.stestitem, "M2");
}

void select_test_mode()
{
    uint16_t sel = 0;
    // A key without a character arrives as 0 and then its scan code. The
    // scan code is no choice: Down (0x50) or Shift+F5 (0x58) would otherwise
    // read as P or X and pick a mode or end the run.
    bool scan_code_next = false;
    while (sel != 1) {
        draw_mode_menu();
        const int code = getch();
        if (scan_code_next) {
            scan_code_next = false;
            continue;
        }
        if (code == 0) {
            scan_code_next = true;
            continue;
        }
        const char c_sel = static_cast<char>(std::toupper(code));
        switch (c_sel) {
        case 'P':
            ts.itestmode = MODE_PROD;
            append_text(ts.stestmode, "PROD");
            sel = 1;
            break;
        case 'Q':
            ts.itestmode = MODE_QC;
            append_text(ts.stestmode, "QC");
            sel = 1;
            break;
        case 'S':
            ts.itestmode = MODE_SAM;
            append_text(ts.stestmode, "SAM");
            sel = 1;
            break;
        case 'X':
            process_exit(EXIT_STATUS_MENU_EXIT);
        default:
            break;
        }
    }
}
