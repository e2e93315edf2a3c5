// The interface every port backend fills in: one const port_backend per
// backend, listed by name in dio_backends (backends.cpp). The port layer checks the
// port numbers (only the I/O card's 0x300..0x302 reach a backend), traces and
// reports failures with notice(); a backend only moves the bytes.
//
// One backend is open at a time; it keeps its connection in its own file and
// reads its own keys from PLATFORM.INI [ports] (platform/settings.h).
#pragma once

#include <cstdint>
#include <string>

struct port_backend {
    const char* name; // as written after backend = in PLATFORM.INI [ports]
    bool simulated;   // true when no real fixture or handler is behind it

    // Connects to the I/O hardware. False with a message that names what could
    // not be reached (device, host, missing privilege).
    bool (*open)(std::string& error);

    // Releases the hardware. Safe after a failed open and when called twice.
    void (*close)();

    // Writes one byte to `port`.
    bool (*write8)(unsigned port, uint8_t value, std::string& error);

    // One 16-bit write: the low byte to `port`, the high byte to `port + 1`,
    // as a single bus cycle where the hardware has one.
    bool (*write16)(unsigned port, uint16_t value, std::string& error);

    // Reads one byte from `port`.
    bool (*read8)(unsigned port, uint8_t& value, std::string& error);

    // Reads back what the 16 output bits at `port` and `port + 1` hold, as
    // the hardware itself reports it. nullptr where it cannot say.
    bool (*read_back16)(unsigned port, uint16_t& value, std::string& error);
};

// The backends this build knows, by name; nullptr-terminated. The names of the
// backends it was built without, so that a settings file naming one is told so.
extern const port_backend* const dio_backends[];
extern const char* const dio_backends_left_out[];

// The simulated bench (bench/) behind the ports.
extern const port_backend sim_port_backend;
