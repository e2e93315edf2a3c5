// The byte stream between a host and a Prologix-style GPIB adapter, both
// ways: escaping of data bytes the adapter would take as its own, the
// adapter's split of the host stream into command and data lines, and the
// host's reading of replies that the adapter marks at EOI with an eot byte.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr char PROLOGIX_ESC = 27;

// ESC before every CR, LF, ESC and '+', so that data never ends a line early
// or starts with an adapter command.
std::string prologix_escape(const std::string& data);

// One data line (bytes for the instrument, escapes removed) or one command
// line (the text after "++").
struct prologix_line {
    bool command = false;
    std::string text;
};

// The adapter side: an unescaped CR or LF ends a line; a line whose first two
// bytes are unescaped '+' is a command. Empty lines are dropped.
class prologix_splitter {
public:
    void feed(const char* data, std::size_t length, std::vector<prologix_line>& lines);

private:
    std::string current_;
    bool escaped_ = false;
    int leading_plus_ = 0; // unescaped '+' at the start of the line
};

// The host side of a read with ++eot_enable: the adapter's bytes become
// (byte, EOI) pairs. The eot byte comes after the byte that carried EOI, so a
// byte is held back until the next one shows whether it did; LF is handed on
// at once, since it ends a reply either way. An eot byte before any other
// byte of this read is the late marker of an earlier reply and is skipped.
class prologix_eot_decoder {
public:
    struct event {
        unsigned char byte;
        bool eoi;
    };

    explicit prologix_eot_decoder(unsigned char eot) : eot_(eot) {}

    void feed(const char* data, std::size_t length, std::vector<event>& out);
    // Hands on the held byte without EOI (the reply paused); false when none is held.
    bool flush(event& out);

private:
    unsigned char eot_;
    bool holding_ = false;
    unsigned char held_ = 0;
};
