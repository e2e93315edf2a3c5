// The GPIB boards of this build, looked up by the BOARD name of IEEE488.INI.
#include "ieee488/board.h"
#include "ieee488/board_prologix.h"
#include "ieee488/board_vxi11.h"

const gpib_board* const ieee488_boards[] = {
    &sim_board,
#ifdef M2_NETWORK_BOARDS
    &vxi11_board,
    &prologix_board,
#endif
    nullptr,
};

const char* const ieee488_boards_left_out[] = {
#ifndef M2_NETWORK_BOARDS
    "vxi11",
    "prologix",
#endif
    nullptr,
};
