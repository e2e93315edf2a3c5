// Terminal bytes to BIOS keystrokes (scan code << 8 | character code), as a
// US keyboard gives them. Pure: bytes and the time they arrived go in,
// keystrokes come out; no terminal, no clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The keystroke of one byte typed on its own: letters, digits, punctuation,
// Ctrl+letter (character 1..26), Enter for CR and LF, Backspace for 0x08 and
// 0x7F, Tab, Esc. Bytes from 0x80 up come through as characters without a
// scan code.
uint16_t key_for_byte(unsigned char byte);

// Escape sequences (xterm, tmux, the Linux console) for function, cursor and
// editing keys, ESC + key for Alt+key. An ESC that nothing follows within
// ESC_DELAY_MS is the Esc key.
class key_decoder {
public:
    static constexpr double ESC_DELAY_MS = 50;

    // Decodes `bytes`, read at `now_ms`, and appends the finished keystrokes.
    void feed(std::string_view bytes, double now_ms, std::vector<uint16_t>& out);
    // Appends what the passing of time has finished: an unfinished escape
    // sequence whose delay is over.
    void expire(double now_ms, std::vector<uint16_t>& out);
    // When expire has work, in ms on the same time line; negative: never.
    double deadline_ms() const;

private:
    void decode(double now_ms, std::vector<uint16_t>& out);

    std::string pending_;
    double escape_at_ms_ = 0;
};
