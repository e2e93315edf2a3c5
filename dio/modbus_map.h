// Where the I/O card's ports live on a Modbus digital I/O module: port
// 0x300 + k is the eight coils from coil_offset + 8k (its output bits, bit 0
// first) and the eight discrete inputs from input_offset + 8k (its input
// bits). So the fixture byte at 0x301 is 8 coils, the 16-bit write at 0x301
// is 16 coils in one request, and the handler input at 0x300 is 8 inputs.
// Shared by the modbus port backend and the bench server's module.
#pragma once

#include <cstdint>

struct modbus_layout {
    int coil_offset = 0;
    int input_offset = 0;
};

constexpr unsigned MODBUS_FIRST_PORT = 0x300;

int modbus_first_coil(const modbus_layout& layout, unsigned port);
int modbus_first_input(const modbus_layout& layout, unsigned port);

// The port whose block holds coil (or input) `bit`, counted from the offset;
// false before the first port's block.
bool modbus_port_of(int offset, int bit, unsigned& port);

// One byte per bit, as libmodbus takes and gives them; bit 0 first.
void modbus_bits_from_value(unsigned value, int count, uint8_t* bits);
unsigned modbus_value_from_bits(const uint8_t* bits, int count);
