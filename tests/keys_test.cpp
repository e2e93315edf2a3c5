// Command keys: which keystrokes scan_fkey recognises (both bytes must
// match), how menu takes typed-ahead keys and waits, and reset_key.
#include "console/keys.h"
#include "tests/station_test.h"

namespace {

using KeysTest = StationTest;

struct key_case {
    const char* name;
    uint16_t keystroke;
    uint16_t code; // 0: dropped
};

const key_case key_cases[] = {
    {"F1", KEY_F1, CMD_F1},
    {"F2", KEY_F2, CMD_F2},
    {"F3", KEY_F3, CMD_F3},
    {"F4", KEY_F4, CMD_F4},
    {"F5", KEY_F5, CMD_F5},
    {"F6", KEY_F6, CMD_F6},
    {"F7", KEY_F7, CMD_F7},
    {"F8", KEY_F8, CMD_F8},
    {"F9", KEY_F9, CMD_F9},
    {"F10", KEY_F10, CMD_F10},
    {"scan 69", KEY_NUMLOCK, CMD_NUMLOCK},
    {"scan 70", KEY_SCROLLLOCK, CMD_SCROLLLOCK},
    {"Esc", KEY_ESC, CMD_ESC},
    {"Enter", KEY_ENTER, CMD_ENTER},
    {"Alt+S", KEY_ALT_S, CMD_ALT_S},
    {"Ctrl+M", KEY_CTRL_M, 0},
    {"Ctrl+[", KEY_CTRL_LEFT_BRACKET, 0},
    {"Shift+F1", KEY_SHIFT_F1, 0},
    {"Ctrl+F9", KEY_CTRL_F9, 0},
    {"Alt+F9", KEY_ALT_F9, 0},
    {"s", 0x1F73, 0},
    {"S", 0x1F53, 0},
    {"Ctrl+S", 0x1F13, 0},
    {"a", 0x1E61, 0},
    {"1", 0x0231, 0},
    {"Space", KEY_SPACE, 0},
    {"Tab", KEY_TAB, 0},
    {"Backspace", KEY_BACKSPACE, 0},
    {"Up", KEY_UP, 0},
    {"Home", KEY_HOME, 0},
    {"F11", KEY_F11, 0},
    {"F12", KEY_F12, 0},
    {"Ctrl+F1", KEY_CTRL_F1, 0},
    {"F9 with a character", KEY_F9 | 'C', 0},
};

// The codes menu hands to the command loop, by number.
TEST(CommandCodes, AreTheScanCodesOfFunctionKeysAndAltSAndTheCharactersOfEscAndEnter)
{
    EXPECT_EQ(CMD_F1, 59);
    EXPECT_EQ(CMD_F2, 60);
    EXPECT_EQ(CMD_F3, 61);
    EXPECT_EQ(CMD_F4, 62);
    EXPECT_EQ(CMD_F5, 63);
    EXPECT_EQ(CMD_F6, 64);
    EXPECT_EQ(CMD_F7, 65);
    EXPECT_EQ(CMD_F8, 66);
    EXPECT_EQ(CMD_F9, 67);
    EXPECT_EQ(CMD_F10, 68);
    EXPECT_EQ(CMD_NUMLOCK, 69);
    EXPECT_EQ(CMD_SCROLLLOCK, 70);
    EXPECT_EQ(CMD_ESC, 27);
    EXPECT_EQ(CMD_ENTER, 13);
    EXPECT_EQ(CMD_ALT_S, 31);
}

TEST_F(KeysTest, ScanFkeyRecognisesOnlyTheTableAndConsumesOneKeystroke)
{
    for (const key_case& k : key_cases) {
        SCOPED_TRACE(k.name);
        console_push_key(k.keystroke);
        console_push_key(KEY_F1); // F1 behind it stays waiting
        uint16_t fkey = 99, status = 99;
        scan_fkey(fkey, status);
        EXPECT_EQ(fkey, k.code);
        EXPECT_EQ(status, k.code != 0 ? 1 : 0);
        ASSERT_TRUE(kbhit());
        EXPECT_EQ(bioskey(0), KEY_F1);
        EXPECT_FALSE(kbhit());
    }
}

TEST_F(KeysTest, ScanFkeyWithNothingWaitingReturnsZeroAndDoesNotWait)
{
    uint16_t fkey = 99, status = 99;
    scan_fkey(fkey, status);
    EXPECT_EQ(fkey, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(clock_now_ms(), 0);
}

TEST_F(KeysTest, MenuTakesTypedAheadKeysOneCommandPerCallInOrder)
{
    const uint16_t typed[] = {0x1E61 /* a */, KEY_F3, KEY_SHIFT_F1, KEY_ESC, KEY_CTRL_M, KEY_F9, KEY_ALT_S};
    for (uint16_t k : typed)
        console_push_key(k);
    uint16_t key = 99;
    menu(key);
    EXPECT_EQ(key, CMD_F3);
    menu(key);
    EXPECT_EQ(key, CMD_ESC);
    ASSERT_TRUE(kbhit()); // Ctrl+M, F9 and Alt+S still wait for the next call
    menu(key);
    EXPECT_EQ(key, CMD_F9);
    menu(key);
    EXPECT_EQ(key, CMD_ALT_S);
    EXPECT_FALSE(kbhit());
}

TEST_F(KeysTest, MenuDrawsTheWaitBarAndThenWaitsInTheBlockingKeyRead)
{
    // The operator types only into a blocking read; a menu that polled
    // kbhit would never see these keys and end on the poll limit instead.
    console_start_headless();
    console_script_press(0x1E61); // a: dropped
    console_script_press(KEY_F9);
    uint16_t key = 99;
    menu(key);
    EXPECT_EQ(key, CMD_F9);
    expect_span(3, 24, "F9,ENTER", 116);
    expect_span(42, 24, "--- NOT SAVE ---", 112);
    EXPECT_THROW(menu(key), console_no_input);
    EXPECT_EQ(key, 0);
}

TEST_F(KeysTest, ResetKeyEmptiesTheQueue)
{
    reset_key(); // empty: returns at once
    EXPECT_FALSE(kbhit());
    const uint16_t typed[] = {KEY_ESC, KEY_F9, 0x1E61 /* a */, KEY_ENTER};
    for (uint16_t k : typed)
        console_push_key(k);
    reset_key();
    EXPECT_FALSE(kbhit());
    uint16_t fkey = 99, status = 99;
    scan_fkey(fkey, status);
    EXPECT_EQ(status, 0);
    console_push_key(KEY_F8);
    scan_fkey(fkey, status);
    EXPECT_EQ(fkey, CMD_F8);
}

} // namespace
