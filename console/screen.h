// The screen model seen from inside the console layer: the front ends read
// the cells to draw them, the keyboard's line input writes its echo through
// the same character output as the formatted output.
#pragma once

#include "console/headless.h"

// The cells of row y (1..25), columns 1..80 at indexes 0..79.
const screen_cell* screen_row(int y);

// Puts characters at the cursor as the formatted output does; the front end
// shows the change at the next wait.
void screen_write(const char* text, std::size_t length);

// Puts the model (cells, window, attribute, cursor) in its start state.
void screen_reset();

// Moves the cursor to a screen position (1..80, 1..25); others are ignored.
void screen_move_cursor(int x, int y);
