// The port backends of this build, looked up by PLATFORM.INI [ports] backend.
#include "dio/backend.h"
#include "dio/dio_ioport.h"
#include "dio/dio_modbus.h"

const port_backend* const dio_backends[] = {
    &sim_port_backend,
#ifdef M2_NETWORK_BOARDS
    &modbus_port_backend,
#endif
    &ioport_port_backend,
    nullptr,
};

const char* const dio_backends_left_out[] = {
#ifndef M2_NETWORK_BOARDS
    "modbus",
#endif
    nullptr,
};
