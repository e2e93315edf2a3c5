// The GPIB boards of this build, looked up by the BOARD name of IEEE488.INI.
#include "board.h"

const gpib_board* const ieee488_boards[] = {
    &sim_board,
    nullptr,
};
