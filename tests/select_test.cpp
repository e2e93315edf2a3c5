// Device and mode selection: the menu's exact text and cursor, the keys that
// pick a mode or end the run, and the keys that only draw the menu again.
#include "console/keys.h"
#include "m2/m2.h"
#include "tests/station_test.h"

#include <cstring>
#include <map>

namespace {

class SelectTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        select_test_device();
    }
};

// Expands tabs to the console's stops (9, 17, 25, ...) and pads to 80.
std::string as_row(const std::string& text)
{
    std::string row;
    for (char c : text) {
        if (c == '\t')
            row.append(8 - row.size() % 8, ' ');
        else
            row += c;
    }
    row.resize(SCREEN_COLS, ' ');
    return row;
}

const std::map<int, std::string> menu_rows = {
    {5, "\t\t\t    Select Device : M2    "},
    {9, "\t\t\t    ======================   "},
    {10, "\t\t\t        Select Mode          "},
    {11, "\t\t\t    ======================   "},
    {12, "\t\t\t                             "},
    {13, "\t\t\t         [ P ]  Prod         "},
    {14, "\t\t\t         [ Q ]  Qc           "},
    {15, "\t\t\t         [ S ]  Sample       "},
    {16, "\t\t\t         [ X ]  eXit         "},
    {18, "\t\t\t     \tselect :            "},
};

void expect_menu_screen()
{
    for (int y = 1; y <= SCREEN_ROWS; ++y) {
        const auto it = menu_rows.find(y);
        EXPECT_EQ(row_text(y), as_row(it == menu_rows.end() ? "" : it->second)) << "row " << y;
    }
}

TEST_F(SelectTest, DeviceIsTheM2)
{
    EXPECT_EQ(ts.itestitem, DEVICE_M2);
    EXPECT_STREQ(ts.stestitem, "M2");
}

TEST_F(SelectTest, MenuTextIsExactAndTheCursorWaitsAfterThePrompt)
{
    // An empty queue ends the wait, with the menu on the screen.
    EXPECT_THROW(select_test_mode(), console_no_input);
    expect_menu_screen();
    EXPECT_EQ(screen_cursor_x(), 53);
    EXPECT_EQ(screen_cursor_y(), 18);
}

struct mode_case {
    char key;
    uint16_t mode;
    const char* name;
};

const mode_case mode_cases[] = {
    {'p', MODE_PROD, "PROD"}, {'P', MODE_PROD, "PROD"}, {'q', MODE_QC, "QC"},
    {'Q', MODE_QC, "QC"},     {'s', MODE_SAM, "SAM"},   {'S', MODE_SAM, "SAM"},
};

TEST_F(SelectTest, LettersPickTheirModeInEitherCaseWithoutEcho)
{
    for (const mode_case& c : mode_cases) {
        SCOPED_TRACE(c.key);
        ts.itestmode = 0;
        ts.stestmode[0] = '\0';
        console_reset();
        const char text[] = {c.key, '\0'};
        console_push_text(text);
        select_test_mode();
        EXPECT_EQ(ts.itestmode, c.mode);
        EXPECT_STREQ(ts.stestmode, c.name);
        expect_menu_screen(); // the letter is not echoed
    }
}

TEST_F(SelectTest, XEndsTheRunWithStatus255InEitherCase)
{
    for (const char* key : {"x", "X"}) {
        SCOPED_TRACE(key);
        console_push_text(key);
        try {
            select_test_mode();
            ADD_FAILURE() << "returned";
        } catch (const exit_called& e) {
            EXPECT_EQ(e.status, 255);
        }
        EXPECT_EQ(ts.itestmode, 0);
        EXPECT_STREQ(ts.stestmode, "");
    }
}

TEST_F(SelectTest, OtherKeysOnlyDrawTheMenuAgain)
{
    // Letters, digits, Enter, Esc, Space, function and cursor keys; the last
    // ones reach the menu as 0 and a scan code, which is never taken for a
    // letter: Down is 0x50 'P', Shift+F5 0x58 'X', Alt+F9 0x70 'p', Ctrl+Left
    // 0x73 's', Alt+1 0x78 'x', PgDn 0x51 'Q', Del 0x53 'S'.
    console_push_text("RTUVW09\r\x1b ");
    for (uint16_t k : {KEY_F1, KEY_F9, KEY_DOWN, KEY_SHIFT_F5, KEY_ALT_F9, KEY_CTRL_LEFT, KEY_ALT_1, KEY_PGDN, KEY_DEL})
        console_push_key(k);
    EXPECT_THROW(select_test_mode(), console_no_input);
    EXPECT_EQ(ts.itestmode, 0);
    EXPECT_STREQ(ts.stestmode, "");
    expect_menu_screen();

    console_push_text("q");
    select_test_mode();
    EXPECT_EQ(ts.itestmode, MODE_QC);
    EXPECT_STREQ(ts.stestmode, "QC");
}

} // namespace
