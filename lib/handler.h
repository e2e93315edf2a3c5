// Signals between the station and the device handler: the verdict beeps at
// the end of a test and the handler's start input.
#pragma once

#include <cstdint>

constexpr unsigned HANDLER_PORT = 0x300;

void handler_eot_signal(uint16_t device_bin);
void handler_ok_signal();
void handler_ng_signal();
uint16_t handler_test_signal();
