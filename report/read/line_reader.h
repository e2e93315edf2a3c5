// Reads a file line by line through one fixed buffer, so memory stays the same
// however long the file is. Each line comes with its number, its byte offsets and
// whether a line end closed it. CR LF, LF and a lone CR (a file passed through
// an old editor) all end a line. A line longer than the buffer is passed over
// and flagged, never grown into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct text_line {
    std::string_view text;   // without its line end
    long number = 0;         // counted from 1
    std::uint64_t start = 0; // offset of the first byte
    std::uint64_t end = 0;   // offset just past the text (before the line end)
    std::uint64_t next = 0;  // offset just past the line end
    bool ended = false;      // a line end followed the text
    bool too_long = false;   // longer than the buffer; text is empty
};

class line_reader {
public:
    static constexpr std::size_t max_line = 64 * 1024;

    // Takes an open descriptor; the caller closes it.
    explicit line_reader(int fd, std::size_t buffer_size = 1 << 20);

    // False at the end of the file. A read error ends the file early and is
    // kept in error().
    bool next(text_line& line);

    const std::string& error() const { return error_; }

    // Goes on from offset, as if the lines before it (line_before of them)
    // had been handed out and hashed to hash.
    bool start_at(std::uint64_t offset, long line_before, std::uint64_t hash);
    // Reads no byte at or past offset `end`: the file ends there.
    void stop_at(std::uint64_t end) { limit_ = end; }
    // The file ended before the offset of stop_at: it shrank while read.
    bool ended_short() const { return ended_short_; }
    // The number of the last line handed out.
    long lines() const { return number_; }

    // Every byte handed out so far, line ends included, feeds this hash when
    // enabled; prefix_hash() is then the hash of the file up to the offset
    // given, which must be the end of a line handed out last or the start of
    // the next one.
    void enable_hash() { hashing_ = true; }
    std::uint64_t hash_at(std::uint64_t offset);

private:
    bool fill();
    void hash_to(std::uint64_t offset);

    int fd_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, len_ = 0;
    std::uint64_t base_ = 0; // file offset of buf_[0]
    long number_ = 0;
    bool eof_ = false, ended_short_ = false;
    std::uint64_t limit_ = UINT64_MAX;
    std::string error_;

    bool hashing_ = false;
    std::uint64_t hash_ = 0, hashed_ = 0;
};

// The running hash used for file prefixes (64-bit FNV-1a).
constexpr std::uint64_t prefix_hash_start = 0xcbf29ce484222325ull;
std::uint64_t prefix_hash_update(std::uint64_t h, const char* p, std::size_t n);
