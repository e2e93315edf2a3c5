// Port I/O of the digital I/O card: byte output, 16-bit output (low byte at
// `port`, high byte at `port + 1`) and byte input, over the backend chosen
// in PLATFORM.INI [ports].
#pragma once

void outportb(unsigned port, unsigned char value);
void outport(unsigned port, unsigned value);
unsigned char inportb(unsigned port);
