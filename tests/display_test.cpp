// The station screen: the 22 regions (rectangle and attribute, what a clear
// paints), multi_print, and each element's exact cells and attributes.
#include "console/keys.h"
#include "lib/display.h"
#include "tests/station_test.h"

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using DisplayTest = StationTest;

// An attribute none of the regions uses, to see which cells a clear touched.
constexpr int BACKDROP = 0x55;

void paint_backdrop()
{
    // clrscr fills only the current window, so the window is widened to the whole screen first.
    // Both the window and BACKDROP stay selected until the caller chooses something else.
    window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    textattr(BACKDROP);
    clrscr();
}

struct region_case {
    uint16_t s;
    // Corners are 1-based and inclusive. In attr the low four bits are the letter colour, the next
    // three the background and the top bit blinking: 112 is 0x70, black on light grey.
    int x1, y1, x2, y2, attr;
};

// The numbers do not run from left to right throughout: 11 and 18 are the high limit's header and
// column at 58..66, while 12 and 19 are the low limit's at 48..56.
const region_case region_cases[] = {
    {1, 1, 1, 79, 16, 23},   {2, 1, 24, 79, 24, 112}, {3, 55, 2, 67, 2, 112}, {4, 2, 5, 78, 15, 2},
    {5, 2, 3, 78, 4, 2},     {6, 68, 2, 78, 2, 7},    {7, 2, 4, 5, 4, 96},    {8, 7, 4, 29, 4, 96},
    {9, 31, 4, 36, 4, 96},   {10, 38, 4, 46, 4, 96},  {11, 58, 4, 66, 4, 96}, {12, 48, 4, 56, 4, 96},
    {13, 68, 4, 78, 4, 48},  {14, 2, 5, 5, 15, 7},    {15, 7, 5, 29, 15, 7},  {16, 31, 5, 36, 15, 7},
    {17, 38, 5, 46, 15, 7},  {18, 58, 5, 66, 15, 7},  {19, 48, 5, 56, 15, 7}, {20, 68, 5, 78, 15, 7},
    {21, 2, 2, 11, 2, 112},  {22, 12, 2, 18, 2, 7},
};

TEST_F(DisplayTest, EachRegionSelectsItsRectangleAndAttributeAndAClearPaintsOnlyIt)
{
    for (const region_case& r : region_cases) {
        SCOPED_TRACE("region " + std::to_string(r.s));
        // Repainted for each region, so that cells coloured by the previous region's clear are not
        // taken for this one's.
        paint_backdrop();
        screen(r.s);
        int x1, y1, x2, y2;
        screen_window(x1, y1, x2, y2);
        EXPECT_EQ(x1, r.x1);
        EXPECT_EQ(y1, r.y1);
        EXPECT_EQ(x2, r.x2);
        EXPECT_EQ(y2, r.y2);
        EXPECT_EQ(screen_attr(), r.attr);
        EXPECT_EQ(screen_cell_at(r.x1, r.y1).attr, BACKDROP) << "selecting must not paint";
        clrscr();
        for (int y = 1; y <= SCREEN_ROWS; ++y)
            for (int x = 1; x <= SCREEN_COLS; ++x) {
                const bool inside = x >= r.x1 && x <= r.x2 && y >= r.y1 && y <= r.y2;
                // Every cell is compared, not just the corners, so a clear that spills over by one
                // column or row is caught. ASSERT stops at the first wrong cell instead of
                // reporting the rest of the screen.
                ASSERT_EQ(screen_cell_at(x, y).attr, inside ? r.attr : BACKDROP) << x << "," << y;
            }
    }
}

TEST_F(DisplayTest, NumbersOutsideTheTableChangeNothing)
{
    // 0 and 23 are the direct neighbours of the valid range 1..22, and 65535 is the largest value
    // the parameter can hold.
    for (uint16_t s : {0, 23, 24, 999, 65535}) {
        SCOPED_TRACE(s);
        // A window, an attribute and a cursor position that no region has, so a call that fell
        // back to some region would show.
        window(3, 3, 10, 10);
        textattr(0x42);
        gotoxy(2, 4);
        // The cursor is compared with its own position before the call, so the check does not
        // depend on whether it counts from the window or from the screen.
        const int cx = screen_cursor_x(), cy = screen_cursor_y();
        screen(s);
        int x1, y1, x2, y2;
        screen_window(x1, y1, x2, y2);
        EXPECT_EQ(x1, 3);
        EXPECT_EQ(y1, 3);
        EXPECT_EQ(x2, 10);
        EXPECT_EQ(y2, 10);
        EXPECT_EQ(screen_attr(), 0x42);
        EXPECT_EQ(screen_cursor_x(), cx);
        EXPECT_EQ(screen_cursor_y(), cy);
    }
}

TEST_F(DisplayTest, MultiPrintPaintsItsRectangleAndWritesTheTextVerbatim)
{
    paint_backdrop();
    // The fifth argument is the letter colour on the light grey bar: 0 gives 112 and 4, red, gives
    // 112 + 4 = 116. The cells at columns 11 and 16 show that the fill stops at the rectangle's
    // edges.
    multi_print(12, 24, 15, 24, 0, "Test");
    expect_span(12, 24, "Test", 112);
    expect_span(11, 24, " ", BACKDROP);
    expect_span(16, 24, " ", BACKDROP);
    multi_print(12, 24, 15, 24, 4, "Test");
    expect_span(12, 24, "Test", 116);
    // Text with percent signs must not be taken as a format: "%%" stays two characters.
    multi_print(1, 20, 6, 20, 0, "%d%s%%");
    expect_span(1, 20, "%d%s%%", 112);
}

struct element_case {
    const char* name;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing.
    void (*draw)();
    int x, y;
    const char* text;
    int attr;
};

// Item rows count from the top of a column, which is screen row 5, so row 3 is drawn on 5 + 3 - 1
// = 7. With a first argument of 0 the text appears in 23, the background the test paints; with 1
// the column is cleared to its own 7 first. A description of 23 characters takes 24 cells with its
// leading blank, one more than its column has.
const element_case element_cases[] = {
    {"result title", hmenu, 55, 2, " TEST RESULT ", 112},
    {"header No", testmessage, 2, 4, " No ", 96},
    {"header Description", testmessage, 7, 4, "     Description       ", 96},
    {"header Unit", testmessage, 31, 4, " Unit ", 96},
    {"header Data", testmessage, 38, 4, "  Data   ", 96},
    {"header LOL", testmessage, 48, 4, "   LOL   ", 96},
    {"header HIL", testmessage, 58, 4, "   HIL   ", 96},
    {"header Bin & Rem", testmessage, 68, 4, " Bin & Rem ", 48},
    {"device number title", display_screen_devicenum_title, 2, 2, " TEST NUM ", 112},
    {"device number 65535", [] { display_screen_devicenum(65535); }, 12, 2, " 65535 ", 7},
    {"device number 0", [] { display_screen_devicenum(0); }, 12, 2, "     0 ", 7},
    {"verdict cleared", [] { display_screen_device_bin(BIN_CLEAR); }, 68, 2, "           ", 7},
    {"verdict good", [] { display_screen_device_bin(1); }, 68, 2, "   GOOD    ", 7},
    {"verdict fail", [] { display_screen_device_bin(0); }, 68, 2, "   FAIL    ", 132},
    {"value 1.5 on row 3", [] { display_screen_test_data(0, 3, 1.5f); }, 38, 7, "   1.500", 23},
    {"value cleared column", [] { display_screen_test_data(1, 3, -12.25f); }, 38, 7, " -12.250 ", 7},
    {"low limit", [] { display_screen_test_lol(0, 6, 430); }, 48, 10, " 430.000", 23},
    {"high limit", [] { display_screen_test_hil(0, 6, 450); }, 58, 10, " 450.000", 23},
    {"verdict NG", [] { display_screen_test_bin(0, 2, "NG"); }, 68, 6, "    NG", 23},
    {"description of 18", [] { display_screen_test_des(0, 1, "Supply Voltage    "); }, 7, 5,
     "   Supply Voltage    ", 23},
    {"description runs on", [] { display_screen_test_des(0, 1, "A description of 23 chr"); }, 7, 5,
     " A description of 23 chr", 23},
    {"unit", [] { display_screen_test_unit(0, 4, "MHZ"); }, 31, 8, " MHZ", 23},
    {"number", [] { display_screen_test_no(0, 6, 6); }, 2, 10, "  6", 23},
    {"y outside the column stays at its top", [] { display_screen_test_no(0, 12, 4); }, 2, 5, "  4", 23},
};

TEST_F(DisplayTest, ElementsDrawTheirExactCells)
{
    for (const element_case& e : element_cases) {
        SCOPED_TRACE(e.name);
        console_reset();
        // Region 1 is painted in 23 under the result columns, whose own attribute is 7, so the
        // expected attribute tells whether an element cleared its column.
        screen(1);
        clrscr();
        e.draw();
        expect_span(e.x, e.y, e.text, e.attr);
    }
}

// Every cell of the screen and the cursor, to compare two ways of drawing.
std::string whole_screen()
{
    std::string all;
    for (int y = 1; y <= SCREEN_ROWS; ++y)
        for (int x = 1; x <= SCREEN_COLS; ++x) {
            all += static_cast<char>(screen_cell_at(x, y).ch);
            all += static_cast<char>(screen_cell_at(x, y).attr);
        }
    // The cursor is part of the comparison, because two ways of drawing can leave equal cells and
    // still stop at different places.
    return all + std::to_string(screen_cursor_x()) + "," + std::to_string(screen_cursor_y());
}

// The table cells give the screen cprintf gave with their formats, for
// values that fit and values that run on (even past the bottom row).
TEST_F(DisplayTest, CellsDrawWhatTheirPrintfFormatsDrew)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Chosen for formatting trouble: signed zeros, infinities and NaNs; 0.0625, which lies exactly
    // halfway between 0.062 and 0.063; and 3.4e38, whose 39 digits before the point run far beyond
    // a column of nine cells.
    std::vector<float> values = {0.0f, -0.0f, inf, -inf, nan, -nan, 0.0005f, -0.0005f, 0.0625f, 9.9995f,
                                 -999.9995f, 1e7f, 123456.789f, 3.4e38f, -3.4e38f, 1e-45f, 24.7f, 0.00385f};
    // The seed is fixed, so a failing value comes up again on the next run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> reading(-2000, 2000);
    for (int n = 0; n < 2000; ++n)
        values.push_back(reading(rng));
    struct Cell {
        void (*draw)(uint16_t, uint16_t, float);
        uint16_t column;
    } cells[] = {{display_screen_test_data, 17}, {display_screen_test_lol, 19}, {display_screen_test_hil, 18}};
    for (const Cell& c : cells)
        for (float v : values) {
            console_reset();
            c.draw(0, 4, v);
            const std::string ours = whole_screen();
            // The screen is reset between the two drawings; otherwise the second would start from
            // the first one's cells and could hide a cell it fails to write.
            console_reset();
            screen(c.column);
            gotoxy(1, 4);
            cprintf(" %7.3f", static_cast<double>(v));
            ASSERT_EQ(ours, whole_screen()) << "column " << c.column << " value " << v;
        }

    struct Text {
        void (*draw)(uint16_t, uint16_t, const char*);
        uint16_t column;
        // The widths are minimums: shorter text is padded on the left and longer text is not cut.
        // The longest text, 47 characters plus the leading blank, needs 48 cells, while only 13
        // are left from column 68 to column 80.
        const char* format;
    } texts[] = {{display_screen_test_des, 15, " %20s"}, {display_screen_test_unit, 16, " %3s"},
                 {display_screen_test_bin, 20, " %5s"}};
    for (const Text& t : texts)
        for (const char* text : {"", "V", "MHZ", "NG", "Supply Voltage", "A description of 23 chr",
                                 "a text that runs on past the column and the row"}) {
            console_reset();
            t.draw(0, 2, text);
            const std::string ours = whole_screen();
            console_reset();
            screen(t.column);
            gotoxy(1, 2);
            cprintf(t.format, text);
            ASSERT_EQ(ours, whole_screen()) << t.format << " " << text;
        }

    // Three places hold -99 to 999, so 1000 and -100 are the first to run over; the last two are
    // the ends of int16_t.
    for (int number : {0, 1, 7, 99, 100, 999, 1000, -1, -99, -100, 32767, -32768}) {
        console_reset();
        display_screen_test_no(0, 3, static_cast<int16_t>(number));
        const std::string ours = whole_screen();
        console_reset();
        screen(14);
        gotoxy(1, 3);
        cprintf("%3d", number);
        ASSERT_EQ(ours, whole_screen()) << number;
    }
    // 65535 has to appear as itself and not as -1, which a signed 16-bit number would make of it.
    for (int number : {0, 1, 9999, 65535}) {
        console_reset();
        display_screen_devicenum(static_cast<uint16_t>(number));
        const std::string ours = whole_screen();
        console_reset();
        screen(22);
        // Unlike the item cells, the device number clears its region before drawing, so the
        // reference does too; the clear also puts the cursor at the region's top left.
        clrscr();
        cprintf(" %5d", number);
        ASSERT_EQ(ours, whole_screen()) << number;
    }
}

TEST_F(DisplayTest, FailStaysBlinkingRedAndCurrentUntilTheNextSelection)
{
    display_screen_device_bin(0);
    // 132 is 0x84: the blink bit plus red on black. The verdict does not put the earlier attribute
    // back, so code that draws next has to select its region first.
    EXPECT_EQ(screen_attr(), 132);
    screen(21);
    EXPECT_EQ(screen_attr(), 112);
}

TEST_F(DisplayTest, VerdictOtherThanTheThreeCodesLeavesTheEarlierOne)
{
    // Tried over both verdicts, so that an unknown code drawn as either GOOD or FAIL would be
    // noticed.
    display_screen_device_bin(1);
    display_screen_device_bin(2);
    expect_span(68, 2, "   GOOD    ", 7);
    display_screen_device_bin(0);
    display_screen_device_bin(1000);
    expect_span(68, 2, "   FAIL    ", 132);
}

TEST_F(DisplayTest, RowsAreOverwrittenNotErased)
{
    screen(1);
    clrscr();
    display_screen_test_data(0, 2, 12345.678f);
    EXPECT_EQ(screen_text(38, 47, 6), " 12345.678");
    display_screen_test_data(0, 2, 1.5f);
    // The new value covers only columns 38 to 45, so the last two digits of 12345.678 remain in 46
    // and 47.
    EXPECT_EQ(screen_text(38, 47, 6), "   1.50078");

    display_screen_test_bin(0, 1, "NG");
    display_screen_test_bin(0, 1, "  ");
    EXPECT_EQ(screen_text(68, 73, 5), "      ");
    display_screen_test_bin(0, 1, "NG");
    // An empty verdict is padded to the same six cells as two blanks, so either one wipes out an
    // earlier NG.
    display_screen_test_bin(0, 1, "");
    EXPECT_EQ(screen_text(68, 73, 5), "      ");
}

TEST_F(DisplayTest, ClearingANumberColumnRemovesTheOtherItems)
{
    screen(1);
    clrscr();
    for (uint16_t y = 1; y <= 6; ++y)
        display_screen_test_no(0, y, static_cast<int16_t>(y));
    // The first argument 1 clears the whole column, rows 5 to 15, before the number is written, so
    // of the six numbers only this one is left, on row 6.
    display_screen_test_no(1, 2, 2);
    for (int y = 5; y <= 15; ++y)
        expect_span(2, y, y == 6 ? "  2 " : "    ", 7);
}

// One label of a status bar: its rectangle on row 24, red or black, its text.
struct bar_label {
    // Both ends are inclusive, and the rectangle may be wider than the text: "M2" in 21..29
    // colours nine cells.
    int x1, x2;
    bool red;
    const char* text;
};

// Row 24 as the bar draws it: the cleared bar, then each label's rectangle
// in its colour with the text from its left edge; column 80 is no part of it.
void expect_bar(std::initializer_list<bar_label> labels)
{
    std::string text(SCREEN_COLS - 1, ' ');
    std::vector<int> attrs(SCREEN_COLS - 1, 112);
    for (const bar_label& l : labels) {
        // Screen columns count from 1 and the string from 0, hence x1 - 1. Replacing as many
        // characters as the label has keeps the row's length unchanged.
        text.replace(l.x1 - 1, std::strlen(l.text), l.text);
        for (int x = l.x1; x <= l.x2; ++x)
            attrs[x - 1] = l.red ? 116 : 112;
    }
    EXPECT_EQ(screen_text(1, SCREEN_COLS - 1, 24), text);
    for (int x = 1; x < SCREEN_COLS; ++x)
        EXPECT_EQ(screen_cell_at(x, 24).attr, attrs[x - 1]) << "column " << x;
    expect_span(SCREEN_COLS, 24, " ", 7);
}

TEST_F(DisplayTest, WaitModeBarShowsNotSaveOrTheDataFile)
{
    display_screen_basemenu_waitmode();
    expect_bar({{3, 10, true, "F9,ENTER"}, {12, 15, false, "Test"}, {18, 19, true, "F8"}, {21, 26, false, "Retest"},
                {37, 41, true, "DATA"}, {42, 58, false, "--- NOT SAVE ---"}, {62, 63, true, "F1"},
                {65, 66, false, "Up"}, {69, 70, true, "F2"}, {72, 75, false, "Down"}});

    ts.savemode = 1;
    // Drawn over the earlier bar without a reset: the name has 14 characters and "--- NOT SAVE
    // ---" has 16, so columns 56 and 57 show whether the old text was cleared.
    std::strcpy(ts.datafile, "data\\LINE1.dat");
    display_screen_basemenu_waitmode();
    expect_bar({{3, 10, true, "F9,ENTER"}, {12, 15, false, "Test"}, {18, 19, true, "F8"}, {21, 26, false, "Retest"},
                {37, 41, true, "DATA"}, {42, 58, false, "data\\LINE1.dat"}, {62, 63, true, "F1"},
                {65, 66, false, "Up"}, {69, 70, true, "F2"}, {72, 75, false, "Down"}});
}

TEST_F(DisplayTest, RunModeBarShowsTheStationIdentity)
{
    std::strcpy(ts.stestitem, "M2");
    std::strcpy(ts.stestmode, "PROD");
    std::strcpy(ts.testprogram, "M2");
    ts.revno = 2;
    // Leaves "Down" in 72..75. No run mode label covers column 72, so a "D" left there would fail
    // the check.
    display_screen_basemenu_waitmode(); // replaced entirely
    display_screen_basemenu_runmode();
    expect_bar({{2, 10, true, "Testing.."}, {14, 19, false, "[ITEM]"}, {21, 29, true, "M2"}, {31, 36, false, "[MODE]"},
                {38, 41, true, "PROD"}, {48, 53, false, "[PROG]"}, {55, 62, true, "M2"}, {65, 71, false, "[REVNO]"},
                {73, 75, true, "2"}});
}

TEST_F(DisplayTest, ErrorMessageWritesAtTheCursorAndTakesOneWholeKey)
{
    gotoxy(5, 10);
    // getch hands out F1 as two codes. If on_err took only the first, the getch at the end would
    // return the second instead of the 'a' queued behind it.
    console_push_key(KEY_F1); // two codes for getch
    console_push_key(0x1E61); // a
    on_err("no 50%");
    // The message begins on the row below the cursor, so row 10 stays blank.
    EXPECT_EQ(row_text(10), std::string(SCREEN_COLS, ' '));
    EXPECT_EQ(screen_text(1, 27, 11), " ********* Error ********* ");
    EXPECT_EQ(screen_text(1, 8, 12), " no 50% ");
    EXPECT_EQ(screen_text(1, 26, 13), "Press any key to continue!");
    // The prompt has 26 characters, so the cursor rests right behind it, with no line feed after
    // the key.
    EXPECT_EQ(screen_cursor_x(), 27);
    EXPECT_EQ(screen_cursor_y(), 13);
    EXPECT_EQ(getch(), 'a');
}

} // namespace
