// The key decoder: single bytes by a table of US scan codes, escape sequences
// by a table of byte strings. Bytes are decoded as soon as they are known to
// be complete; an ESC waits for what follows until its delay runs out. A
// sequence not in the table (mouse reports, modified cursor keys) is read to
// its end and dropped, so that its tail does not turn into typed keys; a
// control byte inside a sequence breaks it off and counts as typed. On
// expiry a lone ESC is Esc, ESC + one byte is Alt + that key, and a longer
// unfinished sequence gives Esc and its remaining bytes as typed keys.
// ESC + a byte without an Alt form (a control byte) gives Esc and that byte.
#include "console/key_decoder.h"

#include <algorithm>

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

constexpr char ESC = 0x1B;

constexpr uint16_t key(uint8_t scan, uint8_t ch) { return static_cast<uint16_t>(scan << 8 | ch); }

struct sequence {
    std::string bytes;
    uint16_t keystroke;
};

// Function keys: the number of their "ESC [ n ~" form, the final byte of
// their "ESC O x" / "ESC [ 1 ; m x" form (F1..F4 only) and their scan codes
// plain and with Shift, Ctrl, Alt.
struct function_key {
    const char* number;
    char final;
    uint8_t plain, shift, ctrl, alt;
};
constexpr function_key function_keys[] = {
    {"11", 'P', 0x3B, 0x54, 0x5E, 0x68}, {"12", 'Q', 0x3C, 0x55, 0x5F, 0x69}, {"13", 'R', 0x3D, 0x56, 0x60, 0x6A},
    {"14", 'S', 0x3E, 0x57, 0x61, 0x6B}, {"15", 0, 0x3F, 0x58, 0x62, 0x6C},   {"17", 0, 0x40, 0x59, 0x63, 0x6D},
    {"18", 0, 0x41, 0x5A, 0x64, 0x6E},   {"19", 0, 0x42, 0x5B, 0x65, 0x6F},   {"20", 0, 0x43, 0x5C, 0x66, 0x70},
    {"21", 0, 0x44, 0x5D, 0x67, 0x71},   {"23", 0, 0x85, 0x87, 0x89, 0x8B},   {"24", 0, 0x86, 0x88, 0x8A, 0x8C},
};

// Cursor and editing keys: their "ESC [ x" / "ESC O x" final byte, or their
// "ESC [ n ~" number.
constexpr struct {
    const char* tail;
    uint8_t scan;
} cursor_keys[] = {
    {"A", 0x48}, {"B", 0x50},  {"C", 0x4D},  {"D", 0x4B},  {"H", 0x47},  {"F", 0x4F},  {"1~", 0x47},
    {"7~", 0x47}, {"4~", 0x4F}, {"8~", 0x4F}, {"2~", 0x52}, {"3~", 0x53}, {"5~", 0x49}, {"6~", 0x51},
};

std::vector<sequence> build_sequences()
{
    std::vector<sequence> table;
    const std::string csi = "\x1b[", ss3 = "\x1bO";
    for (const auto& f : function_keys) {
        const std::string n = f.number;
        table.push_back({csi + n + "~", key(f.plain, 0)});
        table.push_back({csi + n + ";2~", key(f.shift, 0)});
        table.push_back({csi + n + ";5~", key(f.ctrl, 0)});
        table.push_back({csi + n + ";3~", key(f.alt, 0)});
        if (f.final) {
            table.push_back({ss3 + f.final, key(f.plain, 0)});
            table.push_back({csi + "1;2" + f.final, key(f.shift, 0)});
            table.push_back({csi + "1;5" + f.final, key(f.ctrl, 0)});
            table.push_back({csi + "1;3" + f.final, key(f.alt, 0)});
        }
    }
    // The Linux console's F1..F5.
    for (int i = 0; i < 5; ++i)
        table.push_back({csi + "[" + static_cast<char>('A' + i), key(static_cast<uint8_t>(0x3B + i), 0)});
    for (const auto& k : cursor_keys) {
        const std::string tail = k.tail;
        table.push_back({csi + tail, key(k.scan, 0)});
        if (tail.size() == 1)
            table.push_back({ss3 + tail, key(k.scan, 0)});
    }
    table.push_back({csi + "Z", key(0x0F, 0)});  // Shift+Tab
    table.push_back({ss3 + "M", key(0x1C, 0x0D)}); // keypad Enter
    return table;
}

const std::vector<sequence>& sequences()
{
    static const std::vector<sequence> table = build_sequences();
    return table;
}

// Alt + the key of `byte`: character code 0 and the key's scan code, with the
// digit row's own codes; 0 for a byte that has no Alt form.
uint16_t alt_key(unsigned char byte)
{
    if (byte >= '1' && byte <= '9')
        return key(static_cast<uint8_t>(0x78 + byte - '1'), 0);
    switch (byte) {
    case '0': return key(0x81, 0);
    case '-': return key(0x82, 0);
    case '=': return key(0x83, 0);
    case 0x7F:
    case 0x08: return key(0x0E, 0);
    case 0x0D:
    case 0x0A: return key(0x1C, 0);
    case 0x09: return key(0xA5, 0);
    default: break;
    }
    if (byte <= 0x20 || byte >= 0x7F)
        return 0;
    return key(static_cast<uint8_t>(key_for_byte(byte) >> 8), 0);
}

// Alt + the key of `byte`; a byte without an Alt form (a control byte)
// gives Esc and its own key.
void push_alt(unsigned char byte, std::vector<uint16_t>& out)
{
    if (const uint16_t alt = alt_key(byte)) {
        out.push_back(alt);
        return;
    }
    out.push_back(key_for_byte(ESC));
    out.push_back(key_for_byte(byte));
}

enum class match { complete, prefix, none };

match find(std::string_view bytes, uint16_t& keystroke)
{
    bool prefix = false;
    for (const auto& s : sequences()) {
        if (s.bytes == bytes) {
            keystroke = s.keystroke;
            return match::complete;
        }
        if (s.bytes.size() > bytes.size() && std::string_view(s.bytes).substr(0, bytes.size()) == bytes)
            prefix = true;
    }
    return prefix ? match::prefix : match::none;
}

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

void key_decoder::feed(std::string_view bytes, double now_ms, std::vector<uint16_t>& out)
{
    expire(now_ms, out);
    for (const char byte : bytes) {
        pending_ += byte;
        decode(now_ms, out);
    }
}

void key_decoder::expire(double now_ms, std::vector<uint16_t>& out)
{
    if (pending_.empty() || now_ms - escape_at_ms_ < ESC_DELAY_MS)
        return;
    const std::string rest = pending_.substr(1);
    pending_.clear();
    if (rest.size() == 1) {
        push_alt(static_cast<unsigned char>(rest[0]), out);
        return;
    }
    out.push_back(key_for_byte(ESC));
    for (const char byte : rest)
        out.push_back(key_for_byte(static_cast<unsigned char>(byte)));
}

double key_decoder::deadline_ms() const { return pending_.empty() ? -1 : escape_at_ms_ + ESC_DELAY_MS; }

void key_decoder::decode(double now_ms, std::vector<uint16_t>& out)
{
    // Runs after each byte, so only the newest byte can finish or break
    // something; a byte that breaks a sequence off is decoded afresh.
    const unsigned char newest = static_cast<unsigned char>(pending_.back());
    if (pending_[0] != ESC) {
        out.push_back(key_for_byte(newest));
        pending_.clear();
        return;
    }
    if (pending_.size() == 1) {
        escape_at_ms_ = now_ms;
        return;
    }
    uint16_t keystroke = 0;
    switch (find(pending_, keystroke)) {
    case match::complete:
        out.push_back(keystroke);
        pending_.clear();
        return;
    case match::prefix:
        return;
    case match::none:
        break;
    }
    const char second = pending_[1];
    const bool in_sequence = (second == '[' || second == 'O') && pending_.size() > 2;
    if (in_sequence && newest < 0x20) {
        pending_.assign(1, static_cast<char>(newest));
        decode(now_ms, out);
        return;
    }
    if (second == '[') {
        // Parameter and intermediate bytes go on; the final byte ends it.
        if (newest > 0x3F)
            pending_.clear();
        return;
    }
    if (second == 'O') {
        pending_.clear();
        return;
    }
    pending_.clear();
    if (second == ESC) {
        // Esc pressed twice: the first is a key of its own, the second waits.
        out.push_back(key_for_byte(ESC));
        pending_.assign(1, ESC);
        escape_at_ms_ = now_ms;
        return;
    }
    push_alt(static_cast<unsigned char>(second), out);
}
