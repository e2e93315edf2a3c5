// Starting the GPIB controller library: its settings file IEEE488.INI and the
// board it drives. The station's transfers go through lib/ieee-c.h.
//
// IEEE488.INI (current directory): sections GPIB0..GPIB3 and CONFIG, keys
// BOARD, ADDRESS, IO, FORCEADDR, TIMEOUT (seconds), and per bus address n a
// resource of its own (RESOURCEn, ieee488/resource.h) and an identification
// pattern (IDNn). The library drives board 0: [GPIB0] keys, falling back to
// [CONFIG]. A missing file means the simulated bench and a 10 s timeout.
#pragma once

#include "ieee488/board.h"

#include <string>

// Reads the settings file at `path` into `config`. A missing file leaves the
// defaults and is not an error; a file that cannot be read, an unknown section
// or key, a bad value or a line that is not a setting is, with a message
// naming file, key and value.
bool ieee488_read_config(const std::string& path, board_config& config, std::string& error);

// Reads IEEE488.INI of the current directory and opens the board it names.
// False with a clear message on a bad file, an unknown board or a board that
// cannot be opened; the library then stays without a board.
bool ieee488_start(std::string& error);

// Opens `board` with `config` (ieee488_start after the look-up; tests use it
// with a board of their own). Closes any board opened before.
bool ieee488_start_board(const gpib_board& board, const board_config& config, std::string& error);

// Looks a board up in ieee488_boards by its name, in either case; nullptr if unknown.
const gpib_board* ieee488_find_board(const std::string& name);

void ieee488_stop();

// Asks every address with an IDNn pattern for its *IDN? and checks the reply
// against the pattern (fnmatch: * and ?, either case). False with a message
// naming the address, the pattern and the reply, or that none came. Without
// IDNn keys nothing is sent.
bool ieee488_check_identities(std::string& error);

// True while the open board is a simulated one (and before any board is open,
// since nothing real has been reached then).
bool ieee488_board_is_simulated();
// True when `config` gives bus address `address` a link of its own
// (RESOURCEn other than GPIB::N), which always reaches something real.
bool ieee488_config_links(const board_config& config, int address);

// True when a transfer may reach a real instrument: over a real board, or
// over a resource of an address's own (every link is real).
bool ieee488_reaches_real_instruments();
