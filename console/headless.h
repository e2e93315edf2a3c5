// The console seen without a person at a terminal: the model's cells and
// cursor, keystrokes put into the queue, the headless front end's scripted
// operator and the recorded tones. Tests drive the station through it; the
// front ends read the same cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int SCREEN_COLS = 80;
constexpr int SCREEN_ROWS = 25;

// Puts the model in its start state: every cell a space in light grey on black
// (attribute 7), the window the whole screen, the attribute 7, the cursor at
// (1, 1), the keyboard queue empty.
void console_reset();

// The headless front end (console_start_headless, start.h) types the
// operator's script (console_script_*) as keys are wanted. A blocking key read
// that finds the queue empty types the script's next key, as a person at the
// station would; once the script has run out it throws console_no_input, so
// that a scripted test ends instead of hanging; so does a loop that polls kbhit
// (or bioskey(1)) 100000 times in a row with nothing queued and no other
// console call between.
struct console_no_input {};
void console_script_press(uint16_t keystroke);
void console_script_type(const char* text); // as console_push_text
// Called at every blocking read that finds the queue empty, before the next
// scripted key is typed (a test keeps the screen the operator saw).
void console_script_on_wait(void (*hook)());
std::size_t console_script_left(); // scripted keys not yet typed

void console_push_key(uint16_t keystroke);
// Queues the keystrokes a US keyboard gives for `text` (letters, digits,
// space, Enter for '\r', Backspace for '\b', Esc for '\x1b').
void console_push_text(const char* text);

// The model, for tests and the front ends. Coordinates count from 1 and are
// screen coordinates (the cursor's too), not relative to the window.
struct screen_cell {
    unsigned char ch;
    unsigned char attr;
};
screen_cell screen_cell_at(int x, int y);
std::string screen_text(int x1, int x2, int y); // the characters of columns x1..x2 of row y
int screen_cursor_x();
int screen_cursor_y();
int screen_attr();
void screen_window(int& x1, int& y1, int& x2, int& y2);

// Speaker. The recorder keeps every change with its station time (hz 0: off).
struct tone_event {
    double at_ms;
    unsigned hz;
};
void speaker_use_recorder();
const std::vector<tone_event>& speaker_recorded();
