// Port backend `modbus`: the I/O card's ports on a Modbus TCP digital I/O
// module (libmodbus), laid out as modbus_map.h says. PLATFORM.INI [ports]:
// backend = modbus, host, port (502), unit (1), coil_offset (0),
// input_offset (0), timeout_ms (1000).
#pragma once

#include "dio/backend.h"

extern const port_backend modbus_port_backend;
