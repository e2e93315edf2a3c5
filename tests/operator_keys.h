// A front end for scripted runs: the operator types the next key of a script
// only when the station waits for a key and none is queued, as a person at
// the station would. Keys queued with console_push_key still come first.
#pragma once

#include <cstdint>

// Starts the front end with an empty script; when the script runs out, a
// wait for a key ends the run with console_no_input.
void operator_start();
// Adds one keystroke to the script.
void operator_press(uint16_t keystroke);
// Adds the keystrokes a US keyboard gives for `text` to the script.
void operator_type(const char* text);
