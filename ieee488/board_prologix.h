// GPIB board `prologix`: instruments behind an adapter that speaks the
// Prologix command set, over TCP (GPIB-ETHERNET, port 1234) or a serial
// device (GPIB-USB, AR488). IEEE488.INI: BOARD = prologix, ADDRESS =
// host[:port] or a device path such as /dev/ttyUSB0[:baud] (115200 by default).
#pragma once

#include "ieee488/board.h"

extern const gpib_board prologix_board;
