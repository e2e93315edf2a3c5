// Starting the port layer: the backend named in PLATFORM.INI [ports] backend
// (default sim). The station's port I/O goes through dio/dio.h.
#pragma once

#include "dio/backend.h"

#include <string>

struct settings_section;

// Opens the backend named by [ports] backend. False with a clear message on an
// unknown name or a backend that cannot be opened; the ports then stay closed
// (writes are refused with a notice, reads give 0).
bool dio_start(std::string& error);

// The [ports] keys of the port layer and all its backends, of this build or
// not, so that a file written for one build is read alike by every build.
settings_section dio_settings_keys();

// Opens `backend` (dio_start after the look-up; tests use it with a backend of
// their own). Closes any backend opened before.
bool dio_start_backend(const port_backend& backend, std::string& error);

// Looks a backend up in dio_backends by its name, in either case; nullptr if unknown.
const port_backend* dio_find_backend(const std::string& name);

void dio_stop();

// True while the open backend is simulated (and before any is open).
bool dio_backend_is_simulated();

// Whether the backend took the last port write (outportb or outport):
// false after one that failed or was not passed on.
bool dio_last_write_taken();

// What the 16 output bits at `port` hold, read back from the hardware:
// ports_match when it says `expected`, ports_differ when it says another
// value or cannot be read, ports_unknown on a backend that cannot say.
enum class port_readback { ports_match, ports_differ, ports_unknown };
port_readback dio_read_back16(unsigned port, uint16_t expected);

// Closes the backend and opens it again, so that the next access goes over
// a fresh connection (one that failed may look alive). False, with a
// notice, when it cannot be opened.
bool dio_reopen();

// The I/O card's port range: what outportb, outport and inportb accept.
constexpr unsigned DIO_FIRST_PORT = 0x300;
constexpr unsigned DIO_LAST_PORT = 0x302;
