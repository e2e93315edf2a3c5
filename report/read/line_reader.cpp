// Buffered line reading with offsets and an optional running hash of the bytes
// read, for the data-file parser and the database import.
#include "report/read/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

std::uint64_t prefix_hash_update(std::uint64_t h, const char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 0x100000001b3ull;
    }
    return h;
}

line_reader::line_reader(int fd, std::size_t buffer_size)
    : fd_(fd), buf_(buffer_size < 2 * max_line ? 2 * max_line : buffer_size), hash_(prefix_hash_start)
{
}

bool line_reader::start_at(std::uint64_t offset, long line_before, std::uint64_t hash)
{
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    pos_ = len_ = 0;
    base_ = hashed_ = offset;
    number_ = line_before;
    hash_ = hash;
    eof_ = false;
    return true;
}

void line_reader::hash_to(std::uint64_t offset)
{
    if (!hashing_ || offset <= hashed_)
        return;
    hash_ = prefix_hash_update(hash_, buf_.data() + (hashed_ - base_), offset - hashed_);
    hashed_ = offset;
}

std::uint64_t line_reader::hash_at(std::uint64_t offset)
{
    hash_to(offset);
    return hash_;
}

// Moves the unread rest to the front and reads more; false when nothing new came.
bool line_reader::fill()
{
    if (eof_)
        return false;
    hash_to(base_ + pos_);
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    base_ += pos_;
    len_ -= pos_;
    pos_ = 0;
    while (len_ < buf_.size()) {
        std::size_t room = buf_.size() - len_;
        if (base_ + len_ >= limit_) {
            eof_ = true;
            return false;
        }
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, limit_ - base_ - len_));
        ssize_t n = ::read(fd_, buf_.data() + len_, room);
        if (n > 0) {
            len_ += static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error_ = std::strerror(errno);
        ended_short_ = n == 0 && limit_ != UINT64_MAX;
        eof_ = true;
        return false;
    }
    return true;
}

bool line_reader::next(text_line& line)
{
    line = text_line{};
    std::size_t scanned = 0; // bytes after pos_ already known to hold no line end
    for (;;) {
        const char* start = buf_.data() + pos_;
        std::size_t avail = len_ - pos_;
        const char* lf = static_cast<const char*>(std::memchr(start + scanned, '\n', avail - scanned));
        std::size_t upto = lf ? static_cast<std::size_t>(lf - start) : avail;
        const char* cr = static_cast<const char*>(std::memchr(start + scanned, '\r', upto - scanned));
        std::size_t n = 0, eol = 0; // text length, line-end length
        bool found = true;
        if (cr) {
            n = static_cast<std::size_t>(cr - start);
            if (n + 1 < avail)
                eol = start[n + 1] == '\n' ? 2 : 1;
            else if (eof_)
                eol = 1;
            else
                found = false; // an LF may follow in the next read
        } else if (lf) {
            n = upto;
            eol = 1;
        } else if (eof_ && avail > 0) {
            n = avail;
        } else {
            found = false;
        }
        if (found) {
            line.text = std::string_view(start, n);
            line.number = ++number_;
            line.start = base_ + pos_;
            line.end = line.start + n;
            line.ended = eol > 0;
            pos_ += n + eol;
            line.next = base_ + pos_;
            return true;
        }
        scanned = cr ? static_cast<std::size_t>(cr - start) : avail;
        if (scanned >= max_line) {
            // Too long to be a line of ours: pass over it up to its line end.
            line.number = ++number_;
            line.start = base_ + pos_;
            line.too_long = true;
            for (;;) {
                pos_ = len_;
                if (!fill()) {
                    line.end = line.next = base_ + pos_;
                    return true;
                }
                const char* b = buf_.data();
                const char* end = static_cast<const char*>(std::memchr(b, '\n', len_));
                const char* cr_end = static_cast<const char*>(std::memchr(b, '\r', end ? end - b : len_));
                if (cr_end)
                    end = cr_end;
                if (end) {
                    std::size_t n = static_cast<std::size_t>(end - b);
                    line.end = base_ + n;
                    // A CR LF split by the read leaves an empty line, which no reader minds.
                    pos_ = n + (*end == '\r' && n + 1 < len_ && end[1] == '\n' ? 2 : 1);
                    line.next = base_ + pos_;
                    line.ended = true;
                    return true;
                }
            }
        }
        if (!fill() && len_ == pos_)
            return false;
    }
}
