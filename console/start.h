// Starting the console: the front end the screen model is shown on and the
// keys come from, the speaker, and the banner beside the screen. The station's
// own code uses console.h; what tests read back is in headless.h.
#pragma once

#include <string>

struct settings_section;

// Headless front end: nothing is drawn, keys come from console_push_key (at
// once) and from the operator's script (headless.h). The console is headless
// until a terminal is started; starting it empties the script.
void console_start_headless();

// Terminal front end on the controlling terminal (ncurses). False with a
// message when there is no usable terminal. Registers its restore with
// process_on_exit, so every exit gives the terminal back.
bool console_start_terminal(std::string& error);
void console_stop();

// For a process that outlives the station's (its guardian): keeps the
// terminal's modes as they are before the station starts, and gives them
// back, with the terminal's normal screen, after a station that could not
// (killed outright).
void console_keep_terminal_modes();
void console_give_terminal_back();
// A fixed text shown on the terminal outside the 80x25 screen, beside the
// latest platform notice (for example that the bench is simulated).
void console_set_banner(const std::string& text);

// Chooses the speaker from PLATFORM.INI [speaker] (see docs/m2.ini.5.md).
bool speaker_start(std::string& error);
// The [speaker] keys the speaker and its backends read.
settings_section speaker_settings_keys();
