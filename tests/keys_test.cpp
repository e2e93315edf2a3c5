// Command keys: which keystrokes scan_fkey recognises (both bytes must
// match), how menu takes typed-ahead keys and waits, and reset_key.
#include "tests/station_test.h"

namespace {

using KeysTest = StationTest;

struct key_case {
    const char* name;
    uint16_t keystroke;
    uint16_t code; // 0: dropped
};

const key_case key_cases[] = {
    {"F1", 0x3B00, 59},          {"F2", 0x3C00, 60},         {"F3", 0x3D00, 61},
    {"F4", 0x3E00, 62},          {"F5", 0x3F00, 63},         {"F6", 0x4000, 64},
    {"F7", 0x4100, 65},          {"F8", 0x4200, 66},         {"F9", 0x4300, 67},
    {"F10", 0x4400, 68},         {"scan 69", 0x4500, 69},    {"scan 70", 0x4600, 70},
    {"Esc", 0x011B, 27},         {"Enter", 0x1C0D, 13},      {"Alt+S", 0x1F00, 31},
    {"Ctrl+M", 0x320D, 0},       {"Ctrl+[", 0x1A1B, 0},      {"Shift+F1", 0x5400, 0},
    {"Ctrl+F9", 0x6600, 0},      {"Alt+F9", 0x7000, 0},      {"s", 0x1F73, 0},
    {"S", 0x1F53, 0},            {"Ctrl+S", 0x1F13, 0},      {"a", 0x1E61, 0},
    {"1", 0x0231, 0},            {"Space", 0x3920, 0},       {"Tab", 0x0F09, 0},
    {"Backspace", 0x0E08, 0},    {"Up", 0x4800, 0},          {"Home", 0x4700, 0},
    {"F11", 0x8500, 0},          {"F12", 0x8600, 0},         {"Ctrl+F1", 0x5E00, 0},
    {"F9 with a character", 0x4343, 0},
};

TEST_F(KeysTest, ScanFkeyRecognisesOnlyTheTableAndConsumesOneKeystroke)
{
    for (const key_case& k : key_cases) {
        SCOPED_TRACE(k.name);
        console_push_key(k.keystroke);
        console_push_key(0x3B00); // F1 behind it stays waiting
        uint16_t fkey = 99, status = 99;
        scan_fkey(fkey, status);
        EXPECT_EQ(fkey, k.code);
        EXPECT_EQ(status, k.code != 0 ? 1 : 0);
        ASSERT_TRUE(kbhit());
        EXPECT_EQ(bioskey(0), 0x3B00);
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
    for (uint16_t k : {0x1E61, 0x3D00, 0x5400, 0x011B, 0x320D, 0x4300, 0x1F00})
        console_push_key(k);
    uint16_t key = 99;
    menu(key);
    EXPECT_EQ(key, 61);
    menu(key);
    EXPECT_EQ(key, 27);
    ASSERT_TRUE(kbhit()); // Ctrl+M, F9 and Alt+S still wait for the next call
    menu(key);
    EXPECT_EQ(key, 67);
    menu(key);
    EXPECT_EQ(key, 31);
    EXPECT_FALSE(kbhit());
}

TEST_F(KeysTest, MenuDrawsTheWaitBarAndThenWaitsInTheBlockingKeyRead)
{
    // The operator types only into a blocking read; a menu that polled
    // kbhit would never see these keys and end on the poll limit instead.
    console_start_headless();
    console_script_press(0x1E61); // dropped
    console_script_press(0x4300);
    uint16_t key = 99;
    menu(key);
    EXPECT_EQ(key, 67);
    expect_span(3, 24, "F9,ENTER", 116);
    expect_span(42, 24, "--- NOT SAVE ---", 112);
    EXPECT_THROW(menu(key), console_no_input);
    EXPECT_EQ(key, 0);
}

TEST_F(KeysTest, ResetKeyEmptiesTheQueue)
{
    reset_key(); // empty: returns at once
    EXPECT_FALSE(kbhit());
    for (uint16_t k : {0x011B, 0x4300, 0x1E61, 0x1C0D})
        console_push_key(k);
    reset_key();
    EXPECT_FALSE(kbhit());
    uint16_t fkey = 99, status = 99;
    scan_fkey(fkey, status);
    EXPECT_EQ(status, 0);
    console_push_key(0x4200);
    scan_fkey(fkey, status);
    EXPECT_EQ(fkey, 66);
}

} // namespace
