// The keyboard queue inside the console layer: front ends add the keystrokes
// they decode, the key operations of console.h take them, oldest first.
#pragma once

#include <cstdint>

void keyboard_add(uint16_t keystroke);
bool keyboard_empty();
void keyboard_clear();

// Any console call other than a key poll: ends a run of idle polls.
void keyboard_note_activity();
