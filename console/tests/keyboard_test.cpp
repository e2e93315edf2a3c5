// The key operations on the headless console: getch's two-part codes, the
// peeking operations, the end of scripted input, typed text and line input.
#include "console/console.h"
#include "console/headless.h"
#include "console/keys.h"
#include "console/start.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the keyboard functions of the headless console with queued and scripted keys and checks
// the codes read, what stays queued and, for line input, the screen. Every fixture test begins
// with a fresh headless start and a reset, since the console is reached through free functions and
// its state would otherwise carry over. Where a real keyboard would make the program wait forever,
// the headless console throws console_no_input, so a test cannot hang. The line input cases reuse
// the same fixture with a table of keys and expected results.
class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        console_start_headless();
        console_reset();
    }
};

// The named keystrokes by number: set 1 scan code and character code.
TEST(Keys, NameScanCodeAndCharacterCode)
{
    EXPECT_EQ(KEY_ESC, 0x011B);
    EXPECT_EQ(KEY_BACKSPACE, 0x0E08);
    EXPECT_EQ(KEY_TAB, 0x0F09);
    EXPECT_EQ(KEY_SHIFT_TAB, 0x0F00);
    EXPECT_EQ(KEY_ENTER, 0x1C0D);
    EXPECT_EQ(KEY_SPACE, 0x3920);
    // Ctrl+M and Enter share the character 0x0D and differ only in the scan code, so getch gives
    // 13 for both and only bioskey tells them apart.
    EXPECT_EQ(KEY_CTRL_M, 0x320D);
    EXPECT_EQ(KEY_CTRL_LEFT_BRACKET, 0x1A1B);
    EXPECT_EQ(KEY_ALT_S, 0x1F00);
    EXPECT_EQ(KEY_ALT_1, 0x7800);
    EXPECT_EQ(KEY_ALT_2, 0x7900);

    const uint16_t f_keys[] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10};
    // For i = 9 this gives 0x44 << 8, or 0x4400, for F10. F11 and F12 do not continue the run:
    // 0x45 and 0x46 are NumLock and ScrollLock.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(f_keys[i], (0x3B + i) << 8) << "F" << i + 1;
    EXPECT_EQ(KEY_F11, 0x8500);
    EXPECT_EQ(KEY_F12, 0x8600);
    EXPECT_EQ(KEY_NUMLOCK, 0x4500);
    EXPECT_EQ(KEY_SCROLLLOCK, 0x4600);

    // Shift+F1..F10 are 0x54..0x5D, Ctrl+ 0x5E..0x67, Alt+ 0x68..0x71; Ctrl+F12 0x8A.
    EXPECT_EQ(KEY_SHIFT_F1, 0x5400);
    EXPECT_EQ(KEY_SHIFT_F4, 0x5700);
    EXPECT_EQ(KEY_SHIFT_F5, 0x5800);
    EXPECT_EQ(KEY_SHIFT_F6, 0x5900);
    EXPECT_EQ(KEY_SHIFT_F10, 0x5D00);
    EXPECT_EQ(KEY_CTRL_F1, 0x5E00);
    EXPECT_EQ(KEY_CTRL_F5, 0x6200);
    EXPECT_EQ(KEY_CTRL_F9, 0x6600);
    EXPECT_EQ(KEY_CTRL_F10, 0x6700);
    EXPECT_EQ(KEY_CTRL_F12, 0x8A00);
    EXPECT_EQ(KEY_ALT_F1, 0x6800);
    EXPECT_EQ(KEY_ALT_F4, 0x6B00);
    EXPECT_EQ(KEY_ALT_F8, 0x6F00);
    EXPECT_EQ(KEY_ALT_F9, 0x7000);
    EXPECT_EQ(KEY_ALT_F10, 0x7100);

    EXPECT_EQ(KEY_HOME, 0x4700);
    EXPECT_EQ(KEY_UP, 0x4800);
    EXPECT_EQ(KEY_PGUP, 0x4900);
    EXPECT_EQ(KEY_LEFT, 0x4B00);
    EXPECT_EQ(KEY_RIGHT, 0x4D00);
    EXPECT_EQ(KEY_END, 0x4F00);
    EXPECT_EQ(KEY_DOWN, 0x5000);
    EXPECT_EQ(KEY_PGDN, 0x5100);
    EXPECT_EQ(KEY_INS, 0x5200);
    EXPECT_EQ(KEY_DEL, 0x5300);
    EXPECT_EQ(KEY_CTRL_LEFT, 0x7300);
}

TEST_F(KeyboardTest, GetchGivesTheCharacterOrZeroThenTheScanCode)
{
    // codes lists what successive getch calls return. A nonzero low byte comes back alone; a zero
    // one is returned first and the scan code follows, so F1, 0x3B00, reads as 0 and then 59.
    const struct {
        uint16_t keystroke;
        std::vector<int> codes;
    } cases[] = {
        {0x1E61, {'a'}},     {KEY_ENTER, {13}},      {KEY_ESC, {27}},      {KEY_F1, {0, 59}},
        {KEY_UP, {0, 0x48}}, {KEY_ALT_S, {0, 0x1F}}, {KEY_F12, {0, 0x86}}, {KEY_CTRL_M, {13}},
    };
    for (const auto& c : cases) {
        console_push_key(c.keystroke);
        for (int code : c.codes)
            EXPECT_EQ(getch(), code) << std::hex << c.keystroke;
        EXPECT_EQ(kbhit(), 0) << std::hex << c.keystroke;
    }
}

TEST_F(KeyboardTest, KbhitAndPeekDoNotConsume)
{
    console_push_key(KEY_F1);
    console_push_key(0x1E61);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(kbhit(), 0);
        EXPECT_EQ(bioskey(1), KEY_F1);
    }
    EXPECT_EQ(bioskey(0), KEY_F1);
    EXPECT_EQ(bioskey(1), 0x1E61);
    EXPECT_EQ(bioskey(0), 0x1E61);
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(bioskey(1), 0);
}

TEST_F(KeyboardTest, DropKeysEmptiesTheQueueAndReturnsAtOnceWhenEmpty)
{
    // Dropping from an empty queue must not count as waiting for a key, which would throw.
    console_drop_keys();
    EXPECT_EQ(kbhit(), 0);
    console_push_key(KEY_F9);
    console_push_key(0x1E61);
    EXPECT_EQ(getch(), 0); // F9 half read
    // The drop must also forget the pending second half of F9, or the next getch would return its
    // scan code 0x43 instead of the 0 that begins F1.
    console_drop_keys();
    EXPECT_EQ(kbhit(), 0);
    console_push_key(KEY_F1);
    EXPECT_EQ(getch(), 0) << "a key after the drop starts afresh";
    EXPECT_EQ(getch(), 59);
}

TEST_F(KeyboardTest, AHalfReadKeyIsStillWaitingAndBioskeyTakesItWhole)
{
    console_push_key(KEY_F10);
    EXPECT_EQ(getch(), 0);
    EXPECT_NE(kbhit(), 0);
    // bioskey returns the whole 0x4400 although getch has already given its 0, and clears the
    // half-read state. Otherwise the getch after F2 is queued would return the old 0x44.
    EXPECT_EQ(bioskey(0), KEY_F10);
    EXPECT_EQ(kbhit(), 0);
    console_push_key(KEY_F2);
    EXPECT_EQ(getch(), 0) << "the next key starts afresh";
    EXPECT_EQ(getch(), 0x3C);
}

TEST_F(KeyboardTest, WaitingOnAnEmptyQueueEndsTheScript)
{
    EXPECT_THROW(getch(), console_no_input);
    EXPECT_THROW(bioskey(0), console_no_input);
    char line[8];
    EXPECT_THROW(cgets(line, sizeof line), console_no_input);
}

TEST_F(KeyboardTest, PollingForeverForAKeyEndsTheScript)
{
    // kbhit never waits, so an empty polling loop could spin forever; the console ends it by
    // throwing after enough fruitless polls.
    EXPECT_THROW(
        {
            while (!kbhit()) {
            }
        },
        console_no_input);
}

TEST_F(KeyboardTest, PollingWithOtherWorkBetweenGoesOn)
{
    for (int i = 0; i < 300000; ++i) {
        ASSERT_EQ(kbhit(), 0);
        // Even an empty cputs counts as other work, so the poll limit applies to polls in a row,
        // not to their total of 300000.
        if (i % 1000 == 0)
            cputs("");
    }
}

TEST_F(KeyboardTest, TheScriptedOperatorTypesOnlyWhenTheProgramWaits)
{
    // Static, so that the lambda can reach it without a capture; it is set to zero separately
    // because a static keeps its value if the test is repeated in one process.
    static int waits;
    waits = 0;
    console_script_on_wait([] { ++waits; });
    console_script_type("ab");
    console_push_key(KEY_F9); // queued at once, ahead of the script

    EXPECT_TRUE(kbhit());
    EXPECT_EQ(bioskey(0), KEY_F9);
    EXPECT_FALSE(kbhit()) << "a poll must not type the operator's next key";
    EXPECT_EQ(console_script_left(), 2u);
    EXPECT_EQ(getch(), 'a');
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(bioskey(0), 0x3062); // b
    EXPECT_EQ(console_script_left(), 0u);
    EXPECT_THROW(getch(), console_no_input);
    // The hook ran once each for a, for b and for the read that found the script empty. F9 was
    // already queued and caused no wait.
    EXPECT_EQ(waits, 3);

    console_start_headless(); // a new start forgets script and hook
    console_script_press(KEY_ESC);
    EXPECT_EQ(getch(), 27);
    EXPECT_EQ(waits, 3);
}

TEST_F(KeyboardTest, PushedTextGivesUsKeystrokes)
{
    console_push_text("aZ1 \r\b\x1b;?");
    const uint16_t expected[] = {0x1E61, 0x2C5A, 0x0231, KEY_SPACE, KEY_ENTER, KEY_BACKSPACE, KEY_ESC, 0x273B, 0x353F};
    for (uint16_t keystroke : expected)
        EXPECT_EQ(bioskey(0), keystroke);
    EXPECT_EQ(kbhit(), 0);
}

// size counts the terminating zero, so a size of 8 leaves room for seven characters.
struct line_case {
    const char* name;
    std::vector<uint16_t> keys;
    std::size_t size;
    const char* stored;
    const char* shown; // columns 1..12 of row 3 afterwards
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const line_case& c, std::ostream* out) { *out << c.name; }

class CgetsTest : public KeyboardTest, public ::testing::WithParamInterface<line_case> {};

std::vector<uint16_t> typed(const char* text)
{
    std::vector<uint16_t> keys;
    // Every key gets the same scan code 0x10, so 'a' becomes 0x1061; line input is expected to go
    // by the character alone. The cast to unsigned char keeps a negative char from overwriting the
    // high byte.
    for (; *text; ++text)
        keys.push_back(static_cast<uint16_t>(0x1000 | static_cast<unsigned char>(*text)));
    return keys;
}

std::vector<uint16_t> operator+(std::vector<uint16_t> a, const std::vector<uint16_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_P(CgetsTest, EditsEchoesAndStaysInTheBuffer)
{
    const line_case& c = GetParam();
    gotoxy(1, 3);
    for (uint16_t keystroke : c.keys)
        console_push_key(keystroke);
    std::vector<char> buffer(c.size, '#'); // exactly `size` bytes: the sanitizer sees any overrun
    EXPECT_EQ(cgets(buffer.data(), c.size), buffer.data());
    EXPECT_STREQ(buffer.data(), c.stored);
    EXPECT_EQ(screen_text(1, 12, 3), c.shown);
    EXPECT_EQ(screen_cursor_x(), 1);
    EXPECT_EQ(screen_cursor_y(), 4);
    EXPECT_EQ(kbhit(), 0) << "Enter is taken and not stored";
}

// In overlong_then_edit seven characters fit and h, i and j are refused; backspace removes g, 1
// takes its place and 2 is refused again, leaving "abcdef1". The 0x0E7F case shows that character
// 0x7F does not erase, even with the scan code of Backspace.
INSTANTIATE_TEST_SUITE_P(
    Lines, CgetsTest,
    ::testing::Values(
        line_case{"plain", typed("LINE1") + std::vector<uint16_t>{KEY_ENTER}, 8, "LINE1", "LINE1       "},
        line_case{"empty", {KEY_ENTER}, 8, "", "            "},
        line_case{"backspace_erases", typed("abcd") + std::vector<uint16_t>{KEY_BACKSPACE, KEY_BACKSPACE} + typed("x") +
                                          std::vector<uint16_t>{KEY_ENTER},
                  8, "abx", "abx         "},
        line_case{"backspace_on_empty", std::vector<uint16_t>{KEY_BACKSPACE, KEY_BACKSPACE} + typed("ab") +
                                            std::vector<uint16_t>{KEY_ENTER},
                  8, "ab", "ab          "},
        line_case{"overlong_refused", typed("abcdefghij") + std::vector<uint16_t>{KEY_ENTER}, 8, "abcdefg",
                  "abcdefg     "},
        line_case{"overlong_then_edit", typed("abcdefghij") + std::vector<uint16_t>{KEY_BACKSPACE} + typed("12") +
                                            std::vector<uint16_t>{KEY_ENTER},
                  8, "abcdef1", "abcdef1     "},
        line_case{"size_one_stores_nothing", typed("ab") + std::vector<uint16_t>{KEY_ENTER}, 1, "", "            "},
        line_case{"other_keys_ignored", std::vector<uint16_t>{KEY_F1, KEY_ESC, KEY_TAB} + typed("a") +
                                            std::vector<uint16_t>{0x0E7F, KEY_ENTER},
                  8, "a", "a           "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyboardTest, CgetsWithNoRoomReadsNothing)
{
    console_push_text("ab\r");
    char untouched = '#';
    // With size 0 there is no room even for the terminating zero, so the buffer stays untouched
    // and the queued keys remain.
    EXPECT_EQ(cgets(&untouched, 0), &untouched);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(bioskey(1), 0x1E61);
}

TEST_F(KeyboardTest, CgetsEchoKeepsCellColoursAndErasesAcrossTheRowEnd)
{
    // Only columns 75 to 80 of rows 5 and 6 are cleared to 0x4E, so cell (1, 6) keeps attribute 7.
    // The echo puts a and b in columns 79 and 80 and c at (1, 6), and the two backspaces must step
    // back over the row end.
    window(75, 5, 80, 6);
    textattr(0x4E);
    clrscr();
    window(1, 1, 80, 25);
    gotoxy(79, 5);
    console_push_text("abc\b\b\r");
    char line[8];
    cgets(line, sizeof line);
    EXPECT_STREQ(line, "a");
    EXPECT_EQ(screen_text(79, 80, 5), "a ");
    EXPECT_EQ(screen_text(1, 1, 6), " ");
    EXPECT_EQ(screen_cell_at(79, 5).attr, 0x4E);
    // The current attribute is still 0x4E here, so a 7 shows that the echo took the cell's own
    // colour.
    EXPECT_EQ(screen_cell_at(1, 6).attr, 7);
    EXPECT_EQ(screen_cursor_x(), 1);
    EXPECT_EQ(screen_cursor_y(), 6);
}

} // namespace
