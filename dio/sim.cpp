// The sim port backend: the fixture, latch and handler ports of the simulated
// bench (bench/).
#include "dio/backend.h"

#include "bench/bench.h"

namespace {

bool sim_open(std::string& error) { return bench_attach(error); }

// The bench outlives the ports: the sim GPIB board may still be using it.
void sim_close() {}

bool sim_write8(unsigned port, uint8_t value, std::string& error)
{
    if (bench_port_write(port, value))
        return true;
    error = "the simulated bench has no port " + std::to_string(port);
    return false;
}

bool sim_write16(unsigned port, uint16_t value, std::string& error)
{
    return sim_write8(port, static_cast<uint8_t>(value & 0xFF), error) &&
           sim_write8(port + 1, static_cast<uint8_t>(value >> 8), error);
}

bool sim_read8(unsigned port, uint8_t& value, std::string& error)
{
    if (bench_port_read(port, value))
        return true;
    error = "the simulated bench has no port " + std::to_string(port);
    return false;
}

bool sim_read_back16(unsigned port, uint16_t& value, std::string& error)
{
    uint8_t low = 0, high = 0;
    if (!sim_read8(port, low, error) || !sim_read8(port + 1, high, error))
        return false;
    value = static_cast<uint16_t>(low | high << 8);
    return true;
}

} // namespace

const port_backend sim_port_backend = {
    .name = "sim",
    .simulated = true,
    .open = sim_open,
    .close = sim_close,
    .write8 = sim_write8,
    .write16 = sim_write16,
    .read8 = sim_read8,
    .read_back16 = sim_read_back16,
};
