// Terminal bytes to BIOS keystrokes (scan code << 8 | character code), as a
// US keyboard gives them.
#pragma once

#include <cstdint>

// The keystroke of one byte typed on its own: letters, digits, punctuation,
// Ctrl+letter (character 1..26), Enter for CR and LF, Backspace for 0x08 and
// 0x7F, Tab, Esc. Bytes from 0x80 up come through as characters without a
// scan code.
uint16_t key_for_byte(unsigned char byte);
