// The byte stream between a host and a Prologix-style GPIB adapter, both
// ways: escaping of data bytes the adapter would take as its own, the
// adapter's split of the host stream into command and data lines, and the
// host's scan of a reply that the adapter marks at EOI with an eot byte.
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

// The host side of one read: CR is dropped, LF ends the reply and is not
// stored, the eot byte after a byte sent with EOI ends it, and at most
// `count` bytes are stored (the rest of the reply is consumed and dropped).
// An eot byte before any other byte of this read is a late marker of an
// earlier reply and is skipped.
class prologix_reply {
public:
    prologix_reply(std::size_t count, unsigned char eot) : count_(count), eot_(eot) {}

    // Takes bytes up to the end of the reply; returns how many it used.
    std::size_t feed(const char* data, std::size_t length);
    bool done() const { return done_; }
    bool eoi() const { return eoi_; }
    const std::string& text() const { return text_; }

private:
    std::size_t count_;
    unsigned char eot_;
    bool started_ = false;
    bool done_ = false;
    bool eoi_ = false;
    std::string text_;
};
