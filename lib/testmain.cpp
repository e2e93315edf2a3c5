// Station core: judging of one reading against its item's limits, the command
// keys read from the keyboard queue, and the two ends of a test cycle. The
// records and globals are in records.cpp, drawing is left to display.cpp, the
// beeps to handler.cpp and the data file to datafile.cpp.
#include "lib/testmain.h"

#include "console/console.h"
#include "console/keys.h"
#include "lib/datafile.h"
#include "lib/display.h"
#include "lib/handler.h"

#include <limits>

namespace {

// Rounding a double to float is IEEE round-to-nearest: a calibrated value
// beyond the float range becomes an infinity of its sign and a NaN stays NaN,
// and both fail the limit test below.
static_assert(std::numeric_limits<float>::is_iec559);

const char* const BIN_NG = "NG";
const char* const BIN_PASS = "  ";

struct command_key {
    uint16_t keystroke; // scan code << 8 | character code
    uint16_t code;
};

// Both bytes must match: Ctrl+M and Ctrl+[ carry Enter's and Esc's
// characters under other scan codes and are no commands.
constexpr command_key command_keys[] = {
    {KEY_F1, CMD_F1},   {KEY_F2, CMD_F2},   {KEY_F3, CMD_F3},           {KEY_F4, CMD_F4},
    {KEY_F5, CMD_F5},   {KEY_F6, CMD_F6},   {KEY_F7, CMD_F7},           {KEY_F8, CMD_F8},
    {KEY_F9, CMD_F9},   {KEY_F10, CMD_F10}, {KEY_NUMLOCK, CMD_NUMLOCK}, {KEY_SCROLLLOCK, CMD_SCROLLLOCK},
    {KEY_ESC, CMD_ESC}, {KEY_ENTER, CMD_ENTER}, {KEY_ALT_S, CMD_ALT_S},
};

// The command code of a keystroke, 0 when it is none.
uint16_t command_of(int keystroke)
{
    for (const command_key& k : command_keys)
        if (k.keystroke == keystroke)
            return k.code;
    return 0;
}

} // namespace

void test_judge(uint16_t clear, int16_t t, float tdata)
{
    testdata& item = td[t - 1];
    const double value = static_cast<double>(item.cal_mul) * tdata + static_cast<double>(item.cal_sum);
    item.data = static_cast<float>(value);

    // Written so that a NaN, which compares false with everything, fails.
    const bool passed = item.data <= item.his && item.data >= item.los;
    if (passed) {
        item.bin = BIN_PASS;
    } else {
        item.bin = BIN_NG;
        ts.result = 0;
    }

    const uint16_t y = static_cast<uint16_t>(t);
    display_screen_test_no(clear, y, item.testnum);
    display_screen_test_des(clear, y, item.desc);
    display_screen_test_unit(clear, y, item.unit);
    display_screen_test_data(clear, y, item.data);
    display_screen_test_lol(clear, y, item.los);
    display_screen_test_hil(clear, y, item.his);
    display_screen_test_bin(clear, y, item.bin);
}

void scan_fkey(uint16_t& fkey, uint16_t& fkey_status)
{
    fkey = 0;
    fkey_status = 0;
    if (!kbhit())
        return;
    fkey = command_of(bioskey(0));
    fkey_status = fkey != 0 ? 1 : 0;
}

void menu(uint16_t& key)
{
    display_screen_basemenu_waitmode();
    key = 0;
    // The blocking key read takes the same keystrokes in the same order as
    // polling scan_fkey would, but leaves the CPU idle while nobody types.
    while (key == 0)
        key = command_of(bioskey(0));
}

void reset_key() { console_drop_keys(); }

void test_message()
{
    ts.result = 1;
    display_screen_device_bin(BIN_CLEAR);
    display_screen_basemenu_runmode();
    display_screen_devicenum_title();
    display_screen_devicenum(ts.dnum);
}

void eot_routine()
{
    display_screen_device_bin(ts.result);
    handler_eot_signal(ts.result);
    if (ts.savemode == 1)
        save_test_data(td);
    reset_key();
}
