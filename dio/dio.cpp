// The port layer: the station's byte and 16-bit output and byte input over
// the backend named in PLATFORM.INI [ports]. Ports off the I/O card, a closed
// layer and backend failures end in a notice, never in a crash; a read that
// cannot be done gives 0, so that a handler module that is down or silent
// never reads as a start signal.
#include "dio/dio.h"
#include "dio/start.h"

#include "platform/backend_table.h"
#include "platform/notice.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/trace.h"

namespace {

// Also what inportb returns for a refused port or while no backend is open, not just after a
// failed backend read.
constexpr uint8_t FAILED_READ = 0;

// Null while the ports are closed. It points at the backend's own constant table and is set only
// after a successful open.
const port_backend* backend = nullptr;
bool last_write_taken = false;

std::string hex(unsigned value, int digits) { return trace_hex(value, digits); }

// Gate for outportb, outport and inportb. They use the backend pointer without a check of their
// own, so true must mean that it is set.
bool reachable(const char* what, unsigned first, unsigned last)
{
    // The whole span has to fit: a 16-bit write at 0x301 covers 0x301 and 0x302 and passes, while
    // one at 0x302 would need 0x303 and is refused before either byte is sent.
    if (first < DIO_FIRST_PORT || last > DIO_LAST_PORT) {
        notice(std::string("ports: ") + what + " at " + hex(first, 3) + " ignored: the I/O card has ports " +
               hex(DIO_FIRST_PORT, 3) + ".." + hex(DIO_LAST_PORT, 3));
        return false;
    }
    if (!backend) {
        notice(std::string("ports: ") + what + " at " + hex(first, 3) + " before the ports were started");
        return false;
    }
    return true;
}

} // namespace

bool dio_start_backend(const port_backend& b, std::string& error)
{
    // Closing comes first because the backend to open may be the one already open, as in
    // dio_reopen. It also leaves the pointer null if the open below fails.
    dio_stop();
    if (!b.open(error)) {
        b.close();
        return false;
    }
    backend = &b;
    return true;
}

const port_backend* dio_find_backend(const std::string& name) { return backend_find(dio_backends, name); }

// backend is read here; host and the rest by the modbus backend (dio_modbus.cpp).
settings_section dio_settings_keys()
{
    return {"ports", {"backend", "host", "port", "unit", "coil_offset", "input_offset", "timeout_ms"}};
}

bool dio_start(std::string& error)
{
    const std::string name = settings_text("ports", "backend", "sim");
    // An unknown name returns before dio_start_backend runs, so a backend opened earlier stays in
    // use.
    const port_backend* b = dio_find_backend(name);
    if (!b) {
        error = backend_not_found(dio_backends, dio_backends_left_out, "PLATFORM.INI [ports] backend", name, "backend");
        return false;
    }
    return dio_start_backend(*b, error);
}

void dio_stop()
{
    if (backend)
        backend->close();
    backend = nullptr;
}

bool dio_backend_is_simulated() { return !backend || backend->simulated; }

bool dio_last_write_taken() { return last_write_taken; }

port_readback dio_read_back16(unsigned port, uint16_t expected)
{
    // These cases return without a notice and without touching the hardware. Both ports of the
    // pair must lie on the card, so 0x301 is the highest start.
    if (!backend || !backend->read_back16 || port < DIO_FIRST_PORT || port + 1 > DIO_LAST_PORT)
        return port_readback::ports_unknown;
    uint16_t value = 0;
    std::string error;
    const bool read = backend->read_back16(port, value, error);
    if (trace_enabled())
        trace_event("back16", {hex(port, 3), read ? hex(value, 4) : "failed"});
    // A failed read counts as a difference, so the caller cannot take an unconfirmed output for a
    // confirmed one.
    if (!read) {
        notice("ports: read-back of the outputs at " + hex(port, 3) + " failed: " + error);
        return port_readback::ports_differ;
    }
    return value == expected ? port_readback::ports_match : port_readback::ports_differ;
}

bool dio_reopen()
{
    if (!backend)
        return false;
    // The reference keeps hold of the backend's table, since dio_start_backend sets the pointer to
    // null through dio_stop before it opens again.
    const port_backend& b = *backend;
    if (trace_enabled())
        trace_event("ports-reopen", {});
    std::string error;
    if (dio_start_backend(b, error))
        return true;
    notice("ports: cannot open the " + std::string(b.name) + " backend again: " + error);
    return false;
}

void outportb(unsigned port, unsigned char value)
{
    process_check_stop();
    if (trace_enabled())
        trace_event("out8", {hex(port, 3), hex(value, 2)});
    // Cleared before the port check, so that a refused write cannot leave the success of an
    // earlier one standing.
    last_write_taken = false;
    if (!reachable("byte write", port, port))
        return;
    std::string error;
    last_write_taken = backend->write8(port, value, error);
    if (!last_write_taken)
        notice("ports: write of " + hex(value, 2) + " to " + hex(port, 3) + " failed: " + error);
}

void outport(unsigned port, unsigned value)
{
    process_check_stop();
    if (trace_enabled())
        trace_event("out16", {hex(port, 3), hex(value & 0xFFFF, 4)});
    // The write still goes ahead: 0x12345 raises this notice and then goes out as 0x2345, the
    // value the trace shows too.
    if (value > 0xFFFF)
        notice("ports: 16-bit write at " + hex(port, 3) + " of " + hex(value, 4) + " keeps only its low 16 bits");
    last_write_taken = false;
    if (!reachable("16-bit write", port, port + 1))
        return;
    std::string error;
    last_write_taken = backend->write16(port, static_cast<uint16_t>(value & 0xFFFF), error);
    if (!last_write_taken)
        notice("ports: 16-bit write of " + hex(value & 0xFFFF, 4) + " at " + hex(port, 3) + " failed: " + error);
}

unsigned char inportb(unsigned port)
{
    process_check_stop();
    uint8_t value = FAILED_READ;
    if (reachable("byte read", port, port)) {
        std::string error;
        if (!backend->read8(port, value, error)) {
            notice("ports: read of " + hex(port, 3) + " failed: " + error);
            // The backend may have stored something in value before it failed, so it is reset
            // here.
            value = FAILED_READ;
        }
    }
    // Traced after the read, so that the line can show the result; a refused or failed read
    // appears as 00.
    if (trace_enabled())
        trace_event("in8", {hex(port, 3), hex(value, 2)});
    return value;
}
