// The 80x25 cell grid with its current window, attribute and cursor, and the
// drawing operations of console.h on it. The cursor is kept in screen
// coordinates: text runs on past the window's edge, so the cursor can stand
// outside the window; gotoxy and the window operations translate.
//
// Control characters in output: "\n" goes to column 1 of the next row, "\r"
// to column 1 of the same row, "\t" to the next tab stop (9, 17, ...; from
// column 73 on, column 1 of the next row), "\b" one column left (not past
// column 1, nothing erased). Other bytes, control bytes included, are stored
// as characters. Moving past row 25 scrolls the whole screen up one row; the
// new row 25 is blank and keeps the attributes the old row 25 had, so the
// colours painted on the bottom row stay where they were painted.
#include "console/screen.h"

#include "console/console.h"
#include "console/frontend_ops.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned char START_ATTR = 7;

screen_cell cells[SCREEN_ROWS][SCREEN_COLS];
int win_x1 = 1, win_y1 = 1, win_x2 = SCREEN_COLS, win_y2 = SCREEN_ROWS;
int attr = START_ATTR;
int cur_x = 1, cur_y = 1;

void scroll_up()
{
    std::memmove(cells[0], cells[1], sizeof cells - sizeof cells[0]);
    for (auto& cell : cells[SCREEN_ROWS - 1])
        cell.ch = ' ';
}

void next_row()
{
    cur_x = 1;
    if (cur_y == SCREEN_ROWS)
        scroll_up();
    else
        ++cur_y;
}

void put_char(unsigned char c)
{
    switch (c) {
    case '\n':
        next_row();
        return;
    case '\r':
        cur_x = 1;
        return;
    case '\b':
        if (cur_x > 1)
            --cur_x;
        return;
    case '\t':
        cur_x = (cur_x - 1) / 8 * 8 + 9;
        if (cur_x > SCREEN_COLS)
            next_row();
        return;
    default:
        cells[cur_y - 1][cur_x - 1].ch = c;
        if (++cur_x > SCREEN_COLS)
            next_row();
    }
}

bool inside(int x, int y) { return x >= 1 && x <= SCREEN_COLS && y >= 1 && y <= SCREEN_ROWS; }

} // namespace

const screen_cell* screen_row(int y) { return cells[y - 1]; }

void screen_write(const char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        put_char(static_cast<unsigned char>(text[i]));
    frontend_model_changed();
}

void screen_move_cursor(int x, int y)
{
    if (!inside(x, y))
        return;
    cur_x = x;
    cur_y = y;
    frontend_model_changed();
}

void screen_reset()
{
    for (auto& row : cells)
        for (auto& cell : row)
            cell = {' ', START_ATTR};
    win_x1 = win_y1 = 1;
    win_x2 = SCREEN_COLS;
    win_y2 = SCREEN_ROWS;
    attr = START_ATTR;
    cur_x = cur_y = 1;
}

void window(int x1, int y1, int x2, int y2)
{
    if (x1 < 1 || y1 < 1 || x2 > SCREEN_COLS || y2 > SCREEN_ROWS || x2 < x1 || y2 < y1)
        return;
    win_x1 = x1;
    win_y1 = y1;
    win_x2 = x2;
    win_y2 = y2;
    cur_x = x1;
    cur_y = y1;
    frontend_model_changed();
}

void textattr(int a) { attr = a & 0xFF; }

void textcolor(int color) { attr = (attr & 112) | (color & 143); }

void clrscr()
{
    for (int y = win_y1; y <= win_y2; ++y)
        for (int x = win_x1; x <= win_x2; ++x)
            cells[y - 1][x - 1] = {' ', static_cast<unsigned char>(attr)};
    cur_x = win_x1;
    cur_y = win_y1;
    frontend_model_changed();
}

void gotoxy(int x, int y)
{
    if (x < 1 || y < 1 || x > win_x2 - win_x1 + 1 || y > win_y2 - win_y1 + 1)
        return;
    cur_x = win_x1 + x - 1;
    cur_y = win_y1 + y - 1;
    frontend_model_changed();
}

int cprintf(const char* format, ...)
{
    char small[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return n;
    if (static_cast<std::size_t>(n) < sizeof small) {
        screen_write(small, n);
        return n;
    }
    std::vector<char> large(static_cast<std::size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    screen_write(large.data(), n);
    return n;
}

int cputs(const char* text)
{
    const std::size_t n = std::strlen(text);
    screen_write(text, n);
    return static_cast<int>(n);
}

screen_cell screen_cell_at(int x, int y)
{
    if (!inside(x, y))
        return {0, 0};
    return cells[y - 1][x - 1];
}

std::string screen_text(int x1, int x2, int y)
{
    std::string text;
    for (int x = x1; x <= x2; ++x)
        if (inside(x, y))
            text += static_cast<char>(cells[y - 1][x - 1].ch);
    return text;
}

int screen_cursor_x() { return cur_x; }
int screen_cursor_y() { return cur_y; }
int screen_attr() { return attr; }

void screen_window(int& x1, int& y1, int& x2, int& y2)
{
    x1 = win_x1;
    y1 = win_y1;
    x2 = win_x2;
    y2 = win_y2;
}
