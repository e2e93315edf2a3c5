// Starting the console and looking into it: what the program's start-up, the
// tests and the platform layers use; the station's own code uses console.h.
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

// Headless front end: nothing is drawn, keys come from console_push_key (at
// once) and from the operator's script (console_script_*). A blocking key read
// that finds the queue empty types the script's next key, as a person at the
// station would; once the script has run out it throws console_no_input, so
// that a scripted test ends instead of hanging; so does a loop that polls kbhit
// (or bioskey(1)) 100000 times in a row with nothing queued and no other
// console call between. The console is headless until a terminal is started;
// starting it empties the script.
struct console_no_input {};
void console_start_headless();
void console_script_press(uint16_t keystroke);
void console_script_type(const char* text); // as console_push_text
// Called at every blocking read that finds the queue empty, before the next
// scripted key is typed (a test keeps the screen the operator saw).
void console_script_on_wait(void (*hook)());
std::size_t console_script_left(); // scripted keys not yet typed

// Terminal front end on the controlling terminal (ncurses). False with a
// message when there is no usable terminal. Registers its restore with
// process_on_exit, so every exit gives the terminal back.
bool console_start_terminal(std::string& error);
void console_stop();
// A fixed text shown on the terminal outside the 80x25 screen, beside the
// latest platform notice (for example that the bench is simulated).
void console_set_banner(const std::string& text);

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
// Chooses the speaker from PLATFORM.INI [speaker] (see the README).
bool speaker_start(std::string& error);
