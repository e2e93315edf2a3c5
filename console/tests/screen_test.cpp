// The screen model: windows, attributes, clearing, cursor placement and the
// character output with its wrapping, tabs, line ends and scrolling.
#include "console/console.h"
#include "console/headless.h"
#include "console/start.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Drives the screen model through the console calls a program would use, then reads back the
// window, cursor, attribute and cells through the screen_ functions. SetUp starts the headless
// console and resets it before each test, so a test may leave any window, colour or text behind.
// window and the screen_ functions count from column 1, row 1 of the screen, while gotoxy counts
// from the corner of the current window, so the expected cursor places are converted. The table
// tests put the state back before each case, so that a refused call shows as no change.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        console_start_headless();
        console_reset();
    }

    static void expect_window(int x1, int y1, int x2, int y2)
    {
        int a, b, c, d;
        screen_window(a, b, c, d);
        EXPECT_EQ(a, x1);
        EXPECT_EQ(b, y1);
        EXPECT_EQ(c, x2);
        EXPECT_EQ(d, y2);
    }

    static void expect_cursor(int x, int y)
    {
        EXPECT_EQ(screen_cursor_x(), x);
        EXPECT_EQ(screen_cursor_y(), y);
    }
};

TEST_F(ScreenTest, StartsBlankLightGreyOnBlackWithWholeScreenWindow)
{
    // Changes what the second reset has to undo: colour, cursor, text and a waiting key. Without
    // this the checks would only see the state SetUp left.
    textattr(0x4E);
    gotoxy(10, 10);
    cputs("dirt");
    console_push_key(0x1E61);
    console_reset();
    expect_window(1, 1, 80, 25);
    expect_cursor(1, 1);
    EXPECT_EQ(screen_attr(), 7);
    EXPECT_EQ(kbhit(), 0);
    for (int y = 1; y <= 25; ++y)
        for (int x = 1; x <= 80; ++x) {
            // ASSERT leaves the test at the first wrong cell, where EXPECT could report up to 2000
            // of them.
            ASSERT_EQ(screen_cell_at(x, y).ch, ' ');
            ASSERT_EQ(screen_cell_at(x, y).attr, 7);
        }
}

struct window_case {
    int x1, y1, x2, y2;
    bool taken;
};

TEST_F(ScreenTest, WindowTakesOnlyRectanglesInsideTheScreen)
{
    // A single cell is still a window (80,25 to 80,25). The refused cases each break a bound or
    // have the right or bottom edge before the left or top one.
    const window_case cases[] = {
        {1, 1, 80, 25, true},  {55, 2, 67, 2, true}, {80, 25, 80, 25, true}, {0, 1, 10, 10, false},
        {1, 0, 10, 10, false}, {1, 1, 81, 10, false}, {1, 1, 10, 26, false}, {10, 1, 9, 10, false},
        {1, 10, 10, 9, false}, {-5, -5, -1, -1, false},
    };
    for (const auto& c : cases) {
        // The helpers report failures at their own lines, so the trace adds which rectangle was
        // being tried.
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2);
        // Cell 3,2 of this window is 12,6 on the screen (10+3-1, 5+2-1). A refused rectangle must
        // leave both window and cursor there; an accepted one moves the cursor to its own top left
        // cell.
        window(10, 5, 20, 8);
        gotoxy(3, 2);
        window(c.x1, c.y1, c.x2, c.y2);
        if (c.taken) {
            expect_window(c.x1, c.y1, c.x2, c.y2);
            expect_cursor(c.x1, c.y1);
        } else {
            expect_window(10, 5, 20, 8);
            expect_cursor(12, 6);
        }
    }
}

TEST_F(ScreenTest, TextcolorKeepsBackgroundAndTakesForegroundAndBlink)
{
    // The expected value is (attr & 0x70) | (color & 0x8F). For 0x97 and 0x04 that is 0x10 | 0x04
    // = 0x14, so a colour without the blink bit also ends blinking.
    const struct {
        int attr, color, expected;
    } cases[] = {
        {0x17, 0x0E, 0x1E}, {0x17, 0x8F, 0x9F}, {0x97, 0x04, 0x14},
        {0x70, 0xFF, 0xFF}, {0x7F, 0x70, 0x70}, {0x70, 4, 116},
    };
    for (const auto& c : cases) {
        textattr(c.attr);
        textcolor(c.color);
        EXPECT_EQ(screen_attr(), c.expected) << c.attr << " " << c.color;
    }
}

TEST_F(ScreenTest, ClrscrPaintsOnlyTheWindowAndHomesTheCursor)
{
    gotoxy(2, 2);
    cputs("ABCDEFGH");
    window(3, 2, 6, 4);
    textattr(0x1E);
    clrscr();
    expect_cursor(3, 2);
    // The text lies in columns 2 to 9 and the window covers 3 to 6, so B to E are wiped while A
    // and FGH stay.
    EXPECT_EQ(screen_text(1, 9, 2), " A    FGH");
    for (int y = 1; y <= 5; ++y)
        for (int x = 1; x <= 8; ++x) {
            const bool in = x >= 3 && x <= 6 && y >= 2 && y <= 4;
            EXPECT_EQ(screen_cell_at(x, y).attr, in ? 0x1E : 7) << x << "," << y;
        }
}

TEST_F(ScreenTest, GotoxyCountsFromTheWindowAndIgnoresPlacesOutsideIt)
{
    // Eleven columns by eleven rows, so 11,11 is the last place inside and 12 the first outside.
    // An ignored move leaves the cursor at 2,2 of the window, which is 69,6 on the screen.
    window(68, 5, 78, 15);
    const struct {
        int x, y;
        bool moved;
    } cases[] = {
        {1, 1, true}, {11, 11, true}, {5, 3, true}, {0, 1, false}, {1, 0, false}, {12, 1, false}, {1, 12, false},
    };
    for (const auto& c : cases) {
        gotoxy(2, 2);
        gotoxy(c.x, c.y);
        if (c.moved)
            expect_cursor(67 + c.x, 4 + c.y);
        else
            expect_cursor(69, 6);
    }
}

TEST_F(ScreenTest, OutputKeepsTheAttributesOfTheCells)
{
    window(1, 3, 4, 3);
    textattr(0x4E);
    clrscr();
    window(5, 3, 8, 3);
    textattr(0x70);
    clrscr();
    window(1, 1, 80, 25);
    textattr(0x1F);
    // The text starts in the red cells and ends in the grey ones, two characters in each. The
    // current attribute 0x1F must show in none of them.
    gotoxy(3, 3);
    EXPECT_EQ(cprintf("%s%d", "ab", 12), 4);
    EXPECT_EQ(screen_text(3, 6, 3), "ab12");
    const int expected[] = {0x4E, 0x4E, 0x70, 0x70};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(screen_cell_at(3 + i, 3).attr, expected[i]);
    EXPECT_EQ(screen_attr(), 0x1F);
}

TEST_F(ScreenTest, OutputRunsPastTheWindowAndWrapsAfterColumn80)
{
    window(70, 2, 75, 2);
    // Columns 70 to 80 take eleven characters, past the window's edge at 75; the other four go to
    // column 1 of row 3, not to the window's left edge.
    cputs("0123456789abcde");
    EXPECT_EQ(screen_text(70, 80, 2), "0123456789a");
    EXPECT_EQ(screen_text(1, 4, 3), "bcde");
    expect_cursor(5, 3);
    expect_window(70, 2, 75, 2);
}

TEST_F(ScreenTest, TabsGoToTheNextStop)
{
    // Stops are at columns 1, 9, 17 and so on up to 73. From 73 onwards the next would be 81, so
    // the cursor goes to column 1 of the next row.
    const struct {
        int from_x, to_x, to_y;
    } cases[] = {
        {1, 9, 5}, {8, 9, 5}, {9, 17, 5}, {10, 17, 5}, {72, 73, 5}, {73, 1, 6}, {80, 1, 6},
    };
    for (const auto& c : cases) {
        gotoxy(1, 5);
        cputs(std::string(80, 'x').c_str());
        gotoxy(c.from_x, 5);
        cputs("\t");
        EXPECT_EQ(screen_cursor_x(), c.to_x) << c.from_x;
        EXPECT_EQ(screen_cursor_y(), c.to_y) << c.from_x;
        EXPECT_EQ(screen_cell_at(c.from_x, 5).ch, 'x') << "a tab writes nothing";
    }
    // Three tabs lead from column 1 to 25 and four spaces to 29, where the word begins.
    gotoxy(1, 7);
    cprintf("\t\t\t    Select");
    EXPECT_EQ(screen_text(29, 34, 7), "Select");
}

TEST_F(ScreenTest, LineEndsBackspaceAndCarriageReturn)
{
    gotoxy(5, 3);
    // A line feed alone also returns to column 1, so cd starts the next row instead of standing
    // under the b.
    cputs("ab\ncd");
    EXPECT_EQ(screen_text(5, 6, 3), "ab");
    EXPECT_EQ(screen_text(1, 2, 4), "cd");
    cputs("\rX");
    EXPECT_EQ(screen_text(1, 2, 4), "Xd");
    // The cursor is at column 2 after the X. The first backspace reaches column 1 and the second
    // has no effect, so Y replaces X.
    cputs("\b\bY");
    EXPECT_EQ(screen_text(1, 2, 4), "Yd") << "backspace stops at column 1";
    expect_cursor(2, 4);
}

TEST_F(ScreenTest, PassingRow25ScrollsTheWholeScreen)
{
    gotoxy(1, 1);
    cputs("first");
    gotoxy(1, 2);
    cputs("second");
    // Gives only the bottom row its own colour, so that the test can tell where the row added by
    // the scroll takes its attribute from.
    window(1, 25, 80, 25);
    textattr(0x4E);
    clrscr();
    cputs("bottom");
    window(1, 1, 80, 25);
    gotoxy(7, 25);
    cputs("\n");
    EXPECT_EQ(screen_text(1, 6, 1), "second");
    EXPECT_EQ(screen_text(1, 6, 24), "bottom");
    EXPECT_EQ(screen_cell_at(1, 24).attr, 0x4E);
    EXPECT_EQ(screen_text(1, 80, 25), std::string(80, ' '));
    EXPECT_EQ(screen_cell_at(1, 25).attr, 0x4E) << "the new row keeps the bottom row's colours";
    EXPECT_EQ(screen_cell_at(80, 25).attr, 0x4E);
    expect_cursor(1, 25);
}

TEST_F(ScreenTest, WritingTheLastCellScrollsAtOnce)
{
    gotoxy(1, 1);
    cputs("gone");
    gotoxy(79, 25);
    // The z fills column 80 of row 25 and the wrap after it scrolls at once, without waiting for
    // another character. The text is therefore already in row 24.
    cputs("yz");
    EXPECT_EQ(screen_text(79, 80, 24), "yz");
    EXPECT_EQ(screen_text(1, 4, 1), "    ");
    expect_cursor(1, 25);
}

TEST_F(ScreenTest, LongFormattedOutputIsWrittenWhole)
{
    const std::string text(300, 'q');
    // Rows 1 to 3 take 240 characters and row 4 the other 60, so the exclamation mark is in column
    // 61 and the cursor in 62.
    EXPECT_EQ(cprintf("%s!", text.c_str()), 301);
    EXPECT_EQ(screen_text(1, 80, 3), std::string(80, 'q'));
    EXPECT_EQ(screen_text(59, 62, 4), "qq! ");
    expect_cursor(62, 4);
}

TEST_F(ScreenTest, CputsWritesPercentSignsAsThemselves)
{
    // cputs takes its text as it is, not as a format; reading %d as one would fetch an argument
    // that was never passed.
    EXPECT_EQ(cputs("100%d"), 5);
    EXPECT_EQ(screen_text(1, 5, 1), "100%d");
}

TEST_F(ScreenTest, InspectionOutsideTheScreenIsEmpty)
{
    // Character 0 marks a place off the screen, unlike a blank cell, which holds a space.
    // screen_text leaves such columns out, so 79 to 82 gives two characters.
    EXPECT_EQ(screen_cell_at(0, 1).ch, 0);
    EXPECT_EQ(screen_cell_at(81, 1).ch, 0);
    EXPECT_EQ(screen_text(79, 82, 1), "  ");
}

} // namespace
