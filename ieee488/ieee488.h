// The GPIB controller library's operations, as the station calls them.
// Integers are 16-bit signed, texts NUL-terminated; status 0 is success, 8 a
// timeout or a missing listener.
#pragma once

#include <cstdint>

void IEEE488_INITIALIZE(int16_t address, int16_t level);
int16_t IEEE488_SEND(int16_t address, const char* text, int16_t count, int16_t& status);
int16_t IEEE488_ENTER(char* buffer, int16_t count, int16_t& length, int16_t address, int16_t& status);

// Beyond the three operations, for the code that must know a command arrived
// (the supply switched off): true when the board confirms that every send so
// far reached it, and the next transfer over a fresh connection.
bool ieee488_sends_confirmed();
void ieee488_reconnect();
