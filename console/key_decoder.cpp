// The key decoder: single bytes by a table of US scan codes.
#include "key_decoder.h"

namespace {

constexpr uint8_t letter_scan[26] = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, // a..m
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, // n..z
};

// Scan codes of the printable bytes 0x20..0x40 and of the punctuation
// between and after the letters; a shifted character shares its key's code.
constexpr uint8_t symbol_scan_20_to_40[33] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, // space ! " # $ % & '
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35, // ( ) * + , - . /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, // 0..7
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35, // 8 9 : ; < = > ?
    0x03,                                           // @
};
constexpr uint8_t symbol_scan_5b_to_60[6] = {0x1A, 0x2B, 0x1B, 0x07, 0x0C, 0x29}; // [ \ ] ^ _ `
constexpr uint8_t symbol_scan_7b_to_7e[4] = {0x1A, 0x2B, 0x1B, 0x29};             // { | } ~

constexpr uint16_t key(uint8_t scan, uint8_t ch) { return static_cast<uint16_t>(scan << 8 | ch); }

} // namespace

uint16_t key_for_byte(unsigned char byte)
{
    switch (byte) {
    case 0x00: return key(0x03, 0x00); // Ctrl+@ (Ctrl+2)
    case 0x08:
    case 0x7F: return key(0x0E, 0x08); // Backspace
    case 0x09: return key(0x0F, 0x09); // Tab
    case 0x0A:
    case 0x0D: return key(0x1C, 0x0D); // Enter
    case 0x1B: return key(0x01, 0x1B); // Esc
    case 0x1C: return key(0x2B, 0x1C); // Ctrl+backslash
    case 0x1D: return key(0x1B, 0x1D); // Ctrl+]
    case 0x1E: return key(0x07, 0x1E); // Ctrl+^ (Ctrl+6)
    case 0x1F: return key(0x0C, 0x1F); // Ctrl+_ (Ctrl+-)
    default: break;
    }
    if (byte <= 0x1A)
        return key(letter_scan[byte - 1], byte);
    if (byte <= 0x40)
        return key(symbol_scan_20_to_40[byte - 0x20], byte);
    if (byte <= 0x5A)
        return key(letter_scan[byte - 'A'], byte);
    if (byte <= 0x60)
        return key(symbol_scan_5b_to_60[byte - 0x5B], byte);
    if (byte <= 0x7A)
        return key(letter_scan[byte - 'a'], byte);
    if (byte <= 0x7E)
        return key(symbol_scan_7b_to_7e[byte - 0x7B], byte);
    return byte;
}
