// GPIB board `vxi11`: the instruments behind a LAN/GPIB gateway, reached over
// the VXI-11 core channel. IEEE488.INI: BOARD = vxi11, ADDRESS = host (port
// from the host's portmapper) or host:port (a fixed port).
#pragma once

#include "ieee488/board.h"

extern const gpib_board vxi11_board;
