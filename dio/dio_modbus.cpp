// One libmodbus TCP context, connected at the first access rather than at
// open, so that a module that is down at start-up or restarts costs only the
// accesses made while it is away: after a timeout or a lost connection the
// context is closed and the next access connects again. Each access runs
// against one deadline of timeout_ms, the connect included; the byte timeout
// is off, so the response timeout bounds the whole reply.
#include "dio/dio_modbus.h"

#include "dio/modbus_map.h"
#include "platform/clock.h"
#include "platform/net_socket.h"
#include "platform/notice.h"
#include "platform/settings.h"

#include <modbus.h>

#include <cerrno>
#include <cmath>
#include <memory>

namespace {

struct state {
    modbus_t* ctx = nullptr;
    std::string where;
    modbus_layout layout;
    double timeout_ms = 1000;
    bool connected = false;
    bool lost = false;
    ~state()
    {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    }
};
std::unique_ptr<state> module;

bool whole_number(const char* key, double fallback, double low, double high, double& value, std::string& error)
{
    if (!settings_number("ports", key, fallback, value, error))
        return false;
    if (value != std::floor(value) || value < low || value > high) {
        error = "PLATFORM.INI [ports] " + std::string(key) + " = " + settings_text("ports", key) +
                ": not a whole number from " + std::to_string(static_cast<long>(low)) + " to " +
                std::to_string(static_cast<long>(high));
        return false;
    }
    return true;
}

// Sets libmodbus's response timeout to the time left; false when none is.
bool arm(double deadline)
{
    const double left = deadline - clock_real_ms();
    if (left < 1)
        return false;
    const auto us = static_cast<long long>(left * 1000);
    modbus_set_response_timeout(module->ctx, static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000));
    return true;
}

bool failed(const std::string& what, std::string& error)
{
    const int code = errno;
    error = module->where + ": " + what + ": " +
            (code == ETIMEDOUT ? std::string("no reply within the timeout") : modbus_strerror(code));
    // A Modbus exception leaves the connection in order; anything else may
    // leave a late reply in the stream, so the next access starts afresh.
    if (code < EMBXILFUN || code > EMBXGTAR) {
        modbus_close(module->ctx);
        module->connected = false;
        module->lost = true;
        error += "; the next access reconnects";
    }
    return false;
}

bool ready(double deadline, std::string& error)
{
    if (!module->connected) {
        if (!arm(deadline)) {
            error = module->where + ": no time left to connect";
            return false;
        }
        if (modbus_connect(module->ctx) != 0) {
            error = module->where + ": cannot connect: " + modbus_strerror(errno) + "; the next access tries again";
            module->lost = true;
            return false;
        }
        module->connected = true;
        if (module->lost)
            notice(module->where + ": connected again");
        module->lost = false;
    }
    if (!arm(deadline)) {
        error = module->where + ": no time left";
        return false;
    }
    return true;
}

bool modbus_open(std::string& error)
{
    auto made = std::make_unique<state>();
    const std::string host = settings_text("ports", "host");
    if (host.empty()) {
        error = "PLATFORM.INI [ports] backend = modbus needs host = the module's address";
        return false;
    }
    double port = 502, unit = 1, coils = 0, inputs = 0;
    if (!whole_number("port", 502, 1, 65535, port, error) || !whole_number("unit", 1, 0, 255, unit, error) ||
        !whole_number("coil_offset", 0, 0, 65535 - 23, coils, error) ||
        !whole_number("input_offset", 0, 0, 65535 - 23, inputs, error) ||
        !whole_number("timeout_ms", 1000, 1, 3600000, made->timeout_ms, error))
        return false;
    made->layout = {static_cast<int>(coils), static_cast<int>(inputs)};
    const std::string service = std::to_string(static_cast<int>(port));
    made->where = "Modbus module " + host + ":" + service;
    made->ctx = modbus_new_tcp_pi(host.c_str(), service.c_str());
    if (!made->ctx) {
        error = made->where + ": " + modbus_strerror(errno);
        return false;
    }
    modbus_set_slave(made->ctx, static_cast<int>(unit));
    modbus_set_byte_timeout(made->ctx, 0, 0);
    modbus_set_error_recovery(made->ctx, MODBUS_ERROR_RECOVERY_NONE);
    module = std::move(made);
    return true;
}

void modbus_close_backend() { module.reset(); }

bool write_coils(unsigned port, unsigned value, int count, std::string& error)
{
    if (!ready(clock_real_ms() + module->timeout_ms, error))
        return false;
    uint8_t bits[16];
    modbus_bits_from_value(value, count, bits);
    if (modbus_write_bits(module->ctx, modbus_first_coil(module->layout, port), count, bits) != count)
        return failed("writing " + std::to_string(count) + " coils", error);
    return true;
}

bool modbus_write8(unsigned port, uint8_t value, std::string& error) { return write_coils(port, value, 8, error); }

bool modbus_write16(unsigned port, uint16_t value, std::string& error) { return write_coils(port, value, 16, error); }

bool modbus_read8(unsigned port, uint8_t& value, std::string& error)
{
    if (!ready(clock_real_ms() + module->timeout_ms, error))
        return false;
    uint8_t bits[8];
    if (modbus_read_input_bits(module->ctx, modbus_first_input(module->layout, port), 8, bits) != 8)
        return failed("reading 8 inputs", error);
    value = static_cast<uint8_t>(modbus_value_from_bits(bits, 8));
    return true;
}

// The module answers with the coils' own state.
bool modbus_read_back16(unsigned port, uint16_t& value, std::string& error)
{
    if (!ready(clock_real_ms() + module->timeout_ms, error))
        return false;
    uint8_t bits[16];
    if (modbus_read_bits(module->ctx, modbus_first_coil(module->layout, port), 16, bits) != 16)
        return failed("reading 16 coils", error);
    value = static_cast<uint16_t>(modbus_value_from_bits(bits, 16));
    return true;
}

} // namespace

const port_backend modbus_port_backend = {
    .name = "modbus",
    .simulated = false,
    .open = modbus_open,
    .close = modbus_close_backend,
    .write8 = modbus_write8,
    .write16 = modbus_write16,
    .read8 = modbus_read8,
    .read_back16 = modbus_read_back16,
};
