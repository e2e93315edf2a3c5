// The port backends of this build, looked up by PLATFORM.INI [ports] backend.
#include "dio/backend.h"
#include "dio/dio_ioport.h"
#include "dio/dio_modbus.h"

const port_backend* const dio_backends[] = {
    &sim_port_backend,
    &modbus_port_backend,
    &ioport_port_backend,
    nullptr,
};
