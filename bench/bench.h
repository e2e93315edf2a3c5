// The simulated test bench: a power supply (GPIB 5), multimeters (22, and the
// spare meters at 0, 3 and 10), a frequency counter (2), the fixture relays
// (ports 0x301, 0x302), the handler input (port 0x300) and an M2 device under
// test. A reading depends on what was done to the bench: the device answers
// only while the supply output is on, and which of its six values a meter sees
// follows from the meter function and the fixture byte.
//
// The bench is driven through bytes on a bus address and port accesses, so the
// in-process sim board and sim ports use it as a GPIB server would. Its times
// are station milliseconds (platform/clock.h). Settings: PLATFORM.INI [bench]
// (see docs/m2.ini.5.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct settings_section;
// The [bench] keys the bench reads (bench_settings.cpp).
settings_section bench_settings_keys();

// Reads PLATFORM.INI [bench] (through platform/settings.h) and puts every
// instrument, the fixture and the device into their power-up state. False with
// a message naming the key and value on a bad setting; the bench then keeps
// its earlier settings.
bool bench_start(std::string& error);

// Starts the bench unless it is already running: the sim board and the sim
// ports share one bench, whichever opens first starts it.
bool bench_attach(std::string& error);

void bench_stop();

// The longest message an instrument takes; a longer one is dropped whole.
constexpr std::size_t BENCH_MESSAGE_LIMIT = 1024;

// GPIB, listener side: the device at `address` takes `length` bytes; the last
// one carried EOI if `eoi`. A message ends at LF or at a byte with EOI and is
// then carried out. False when no device listens at `address` (the board's
// no_listener).
bool bench_gpib_listen(int address, const unsigned char* data, std::size_t length, bool eoi);

// GPIB, talker side: what the device at `address` has for the controller at
// station time `now_ms`.
struct bench_talk {
    enum kind_t {
        byte,    // `value` (with `eoi`) is taken off the device's output
        later,   // a reply is on its way, its first byte is ready at `ready_at_ms`
        nothing, // the device has nothing to send (no query, silent or absent)
    } kind;
    unsigned char value;
    bool eoi;
    double ready_at_ms;
};
bench_talk bench_gpib_talk(int address, double now_ms);

// Selected device clear: the device at `address` drops the reply it holds and
// the message it was taking in. False when no device is at `address`.
bool bench_gpib_clear(int address);

// Ports. False for a port the bench does not have.
bool bench_port_write(unsigned port, uint8_t value);
bool bench_port_read(unsigned port, uint8_t& value);

// What the bench looks like from outside, for tests and a bench server's log.
struct bench_state {
    bool supply_on;
    double supply_volt;
    double supply_curr;
    uint8_t fixture_low;  // port 0x301
    uint8_t fixture_high; // port 0x302
    uint8_t handler_out;  // last write to port 0x300 (reads give the handler's input)
    int cycle;            // supply switch-ons since start: the device under test
};
bench_state bench_inspect();
