// The text console the station draws on and reads keys from: an 80x25 screen
// model of character + attribute cells with a current window, attribute and
// cursor, one keyboard queue of BIOS keystrokes (scan code << 8 | character),
// the station clock's delay and the speaker.
//
// Coordinates count from 1. Output goes into the model; the front end
// (terminal or headless) shows it and feeds the keyboard queue.
#pragma once

#include <cstddef>

void window(int x1, int y1, int x2, int y2);
void textattr(int attr);
void textcolor(int color);
void clrscr();
void gotoxy(int x, int y);

// The console's formatted output (printf of the text console): characters go
// into the cells at the cursor and keep the cells' attributes.
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a text taken verbatim (no format).
int cputs(const char* text);

int getch();  // waits; character code, or 0 and then the scan code
int kbhit();  // non-zero when a keystroke is waiting
int bioskey(int cmd); // 0: wait and take a keystroke; 1: peek (0 when none)
// Drops every key typed so far: waits out an escape sequence still arriving
// (at most its delay), then takes every waiting keystroke with kbhit and
// bioskey(0); returns when none waits.
void console_drop_keys();

// Reads a line with echo and backspace editing; Enter ends it, moves the cursor
// to the next row and is not stored. Stores at most size - 1 characters and
// the terminating NUL: it never writes past `buffer[size - 1]`.
char* cgets(char* buffer, std::size_t size);

void delay(unsigned ms);
void sound(unsigned hz);
void nosound();
