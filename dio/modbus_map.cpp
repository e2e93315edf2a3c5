// Plain arithmetic, kept apart so that both ends of the wire use one rule.
#include "dio/modbus_map.h"

// Maps card ports to Modbus bit numbers, eight per port from the layout's offset, and converts
// values to and from bits; ports must not be below 0x300.
int modbus_first_coil(const modbus_layout& layout, unsigned port)
{
    return layout.coil_offset + 8 * static_cast<int>(port - MODBUS_FIRST_PORT);
}

int modbus_first_input(const modbus_layout& layout, unsigned port)
{
    return layout.input_offset + 8 * static_cast<int>(port - MODBUS_FIRST_PORT);
}

bool modbus_port_of(int offset, int bit, unsigned& port)
{
    // Checked before the division, which truncates toward zero: bit 15 with offset 16 would give
    // -1 / 8 = 0 and pass as port 0x300.
    if (bit < offset)
        return false;
    port = MODBUS_FIRST_PORT + static_cast<unsigned>((bit - offset) / 8);
    return true;
}

void modbus_bits_from_value(unsigned value, int count, uint8_t* bits)
{
    for (int n = 0; n < count; ++n)
        bits[n] = (value >> n) & 1u;
}

unsigned modbus_value_from_bits(const uint8_t* bits, int count)
{
    unsigned value = 0;
    for (int n = 0; n < count; ++n)
        if (bits[n])
            value |= 1u << n;
    return value;
}
