// The station screen: the table of the 22 numbered regions and every element
// drawn in them (titles, column headers, result-table cells, verdict, device
// number, the two status bars, the error message). Each element selects its
// region, clears it when it should, and writes a literal or a fixed-width
// format at the cursor; the text takes the colours already in the cells.
// The result-table cells are formatted here, as printf would, without going
// through cprintf's general machinery: a cycle draws 42 of them.
#include "lib/display.h"

#include "console/console.h"
#include "lib/records.h"
#include "platform/number_text.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct region {
    int x1, y1, x2, y2;
    int attr;
};

// Index 0 is unused so that region n is regions[n].
constexpr region regions[] = {
    {0, 0, 0, 0, 0},
    {1, 1, 79, 16, 23},   // 1 main area
    {1, 24, 79, 24, 112}, // 2 status bar
    {55, 2, 67, 2, 112},  // 3 result title
    {2, 5, 78, 15, 2},    // 4 body of the result table
    {2, 3, 78, 4, 2},     // 5 band above the result table
    {68, 2, 78, 2, 7},    // 6 device verdict
    {2, 4, 5, 4, 96},     // 7 header: number
    {7, 4, 29, 4, 96},    // 8 header: description
    {31, 4, 36, 4, 96},   // 9 header: unit
    {38, 4, 46, 4, 96},   // 10 header: measured value
    {58, 4, 66, 4, 96},   // 11 header: high limit
    {48, 4, 56, 4, 96},   // 12 header: low limit
    {68, 4, 78, 4, 48},   // 13 header: item verdict
    {2, 5, 5, 15, 7},     // 14 column: number
    {7, 5, 29, 15, 7},    // 15 column: description
    {31, 5, 36, 15, 7},   // 16 column: unit
    {38, 5, 46, 15, 7},   // 17 column: measured value
    {58, 5, 66, 15, 7},   // 18 column: high limit
    {48, 5, 56, 15, 7},   // 19 column: low limit
    {68, 5, 78, 15, 7},   // 20 column: item verdict
    {2, 2, 11, 2, 112},   // 21 device number title
    {12, 2, 18, 2, 7},    // 22 device number
};

constexpr uint16_t REGION_COUNT = sizeof regions / sizeof regions[0] - 1;

// Label colours of the status bars: red or black on the bar's light grey.
constexpr uint16_t LABEL_KEY = 4;
constexpr uint16_t LABEL_TEXT = 0;
constexpr uint16_t BAR_ROW = 24;

void label(uint16_t x1, uint16_t x2, uint16_t color, const char* text)
{
    multi_print(x1, BAR_ROW, x2, BAR_ROW, color, text);
}

// Puts the cursor on row y of a result-table column, after clearing the
// whole column when `clear` is 1.
void table_cell(uint16_t column, uint16_t clear, uint16_t y)
{
    screen(column);
    if (clear == 1)
        clrscr();
    gotoxy(1, y);
}

// The cell texts, each as its printf format would give it.
void put(const std::string& text) { cputs(text.c_str()); }

// " %*s": a missing text shows as printf shows it.
void put_text(const char* text, int width)
{
    if (!text)
        text = "(null)";
    std::string cell(" ");
    const std::size_t length = std::strlen(text);
    if (static_cast<std::size_t>(width) > length)
        cell.append(static_cast<std::size_t>(width) - length, ' ');
    cell += text;
    put(cell);
}

// " %7.3f"
void put_value(float value)
{
    std::string cell(" ");
    append_fixed(cell, static_cast<double>(value), 7, 3);
    put(cell);
}

void select_and_clear(uint16_t s)
{
    screen(s);
    clrscr();
}

} // namespace

void screen(uint16_t s)
{
    if (s < 1 || s > REGION_COUNT)
        return;
    const region& r = regions[s];
    window(r.x1, r.y1, r.x2, r.y2);
    textattr(r.attr);
}

void multi_print(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, uint16_t color, const char* mulchar)
{
    window(x1, y1, x2, y2);
    textattr(112);
    textcolor(color);
    clrscr();
    cputs(mulchar);
}

void hmenu()
{
    select_and_clear(3);
    cputs(" TEST RESULT");
}

void testmessage()
{
    static constexpr struct {
        uint16_t region;
        const char* text;
    } headers[] = {
        {7, " No"},     {8, "     Description"}, {9, " Unit"},       {10, "  Data"},
        {11, "   HIL"}, {12, "   LOL"},          {13, " Bin & Rem"},
    };
    for (const auto& h : headers) {
        select_and_clear(h.region);
        cputs(h.text);
    }
}

void display_screen_test_no(uint16_t clear, uint16_t y, int16_t testnum)
{
    table_cell(14, clear, y);
    std::string cell;
    append_int(cell, testnum, 3);
    put(cell);
}

void display_screen_test_des(uint16_t clear, uint16_t y, const char* str_desc)
{
    table_cell(15, clear, y);
    put_text(str_desc, 20);
}

void display_screen_test_unit(uint16_t clear, uint16_t y, const char* str_unit)
{
    table_cell(16, clear, y);
    put_text(str_unit, 3);
}

void display_screen_test_data(uint16_t clear, uint16_t y, float data)
{
    table_cell(17, clear, y);
    put_value(data);
}

void display_screen_test_lol(uint16_t clear, uint16_t y, float los)
{
    table_cell(19, clear, y);
    put_value(los);
}

void display_screen_test_hil(uint16_t clear, uint16_t y, float his)
{
    table_cell(18, clear, y);
    put_value(his);
}

void display_screen_test_bin(uint16_t clear, uint16_t y, const char* str_bin)
{
    table_cell(20, clear, y);
    put_text(str_bin, 5);
}

void display_screen_device_bin(uint16_t device_bin)
{
    screen(6);
    switch (device_bin) {
    case 1:
        clrscr();
        cputs("   GOOD");
        break;
    case 0:
        // Blinking red on black; the attribute stays current after the call.
        textattr(132);
        clrscr();
        cputs("   FAIL");
        break;
    case BIN_CLEAR:
        clrscr();
        break;
    default:
        break;
    }
}

void display_screen_devicenum_title()
{
    select_and_clear(21);
    cputs(" TEST NUM");
}

void display_screen_devicenum(uint16_t devicenum)
{
    select_and_clear(22);
    std::string cell(" ");
    append_int(cell, devicenum, 5);
    put(cell);
}

void display_screen_basemenu_waitmode()
{
    const char* data_text = ts.savemode == 1 ? ts.datafile : "--- NOT SAVE ---";
    select_and_clear(2);
    label(3, 10, LABEL_KEY, "F9,ENTER");
    label(12, 15, LABEL_TEXT, "Test");
    label(18, 19, LABEL_KEY, "F8");
    label(21, 26, LABEL_TEXT, "Retest");
    label(37, 41, LABEL_KEY, "DATA");
    label(42, 58, LABEL_TEXT, data_text);
    label(62, 63, LABEL_KEY, "F1");
    label(65, 66, LABEL_TEXT, "Up");
    label(69, 70, LABEL_KEY, "F2");
    label(72, 75, LABEL_TEXT, "Down");
}

void display_screen_basemenu_runmode()
{
    char work[20];
    select_and_clear(2);
    label(2, 10, LABEL_KEY, "Testing..");
    label(14, 19, LABEL_TEXT, "[ITEM]");
    label(21, 29, LABEL_KEY, ts.stestitem);
    label(31, 36, LABEL_TEXT, "[MODE]");
    label(38, 41, LABEL_KEY, ts.stestmode);
    label(48, 53, LABEL_TEXT, "[PROG]");
    label(55, 62, LABEL_KEY, ts.testprogram);
    label(65, 71, LABEL_TEXT, "[REVNO]");
    std::snprintf(work, sizeof work, "%d", ts.revno);
    label(73, 75, LABEL_KEY, work);
}

void on_err(const char* errmessage)
{
    cputs("\n ********* Error ********* \n");
    cprintf(" %s \n", errmessage);
    cputs("Press any key to continue!");
    // A key without a character arrives as 0 and its scan code: take both,
    // so that no half of the key is left for the next reader.
    if (getch() == 0)
        getch();
}
