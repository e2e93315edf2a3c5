// One session per connection holds the adapter settings a host can change:
// address, EOI, eos terminator, read-after-write, eot marking and the read
// timeout, with the defaults of a freshly powered adapter. A command with no
// argument reports its setting; unknown commands are answered as the
// original adapter does. Reads stop at EOI (and at the given character for
// "++read N"), or when no byte has come for read_tmo_ms. A client that has
// gone (hung up, or no longer takes its replies) ends its session at once:
// the lines it left behind are not worked through.
#include "benchsrv/prologix_server.h"

#include "bench/bench.h"
#include "benchsrv/client_log.h"
#include "ieee488/prologix_codec.h"
#include "platform/clock.h"
#include "platform/net_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

const char* const VERSION_TEXT = "m2-bench GPIB adapter (Prologix command set) 1.0\r\n";
const char* const EOS_SUFFIX[] = {"\r\n", "\r", "\n", ""};

struct settings {
    int address = 0;
    bool eoi = true;
    int eos = 0;
    bool auto_read = false;
    bool eot_enable = false;
    int eot_char = 0;
    int read_timeout_ms = 500;
};

bool parse_int(const std::string& text, int low, int high, int& value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

class session {
public:
    // `watched`: the socket whose hang-up ends a wait, -1 for none.
    session(gpib_peer& peer, int fd, int watched) : peer_(peer), fd_(fd), watched_(watched) {}

    // False once the client has gone.
    bool line(const prologix_line& l)
    {
        if (l.command)
            command(l.text);
        else
            data(l.text);
        return !gone_;
    }

private:
    // False when the client no longer takes what it is sent.
    bool reply(const std::string& text)
    {
        std::string error;
        if (!gone_ && !net_write_all(fd_, text.data(), text.size(), clock_real_ms() + SEND_TIMEOUT_MS, error))
            gone_ = true;
        return !gone_;
    }

    void data(const std::string& bytes)
    {
        peer_.write(s_.address, bytes + EOS_SUFFIX[s_.eos], s_.eoi);
        if (s_.auto_read)
            read(-1);
    }

    void read(int term)
    {
        for (;;) {
            std::string chunk;
            bool end = false;
            const auto how = peer_.read_for_client(watched_, s_.address, 256, term,
                                                   clock_real_ms() + s_.read_timeout_ms, chunk, end);
            if (how == gpib_peer::read_end::client_gone) {
                gone_ = true;
                return;
            }
            const bool in_time = how == gpib_peer::read_end::complete;
            if (end && s_.eot_enable)
                chunk += static_cast<char>(s_.eot_char);
            // A talker that never ends must not keep the session reading
            // for a client that has gone.
            if (!reply(chunk))
                return;
            if (end || !in_time || (term >= 0 && !chunk.empty() && static_cast<unsigned char>(chunk.back()) == term))
                return;
        }
    }

    // A setting with an optional new value: no argument reports it.
    void setting(const std::string& arg, int low, int high, int& value)
    {
        if (arg.empty())
            reply(std::to_string(value) + "\r\n");
        else
            parse_int(arg, low, high, value);
    }
    void setting(const std::string& arg, bool& value)
    {
        int v = value;
        setting(arg, 0, 1, v);
        value = v != 0;
    }

    void command(const std::string& text)
    {
        std::istringstream in(text);
        std::string name, arg, extra;
        in >> name >> arg >> extra;
        if (name == "addr") {
            // A secondary address (second argument) is taken and not used:
            // the bench's instruments have none.
            setting(arg, 0, 30, s_.address);
        } else if (name == "mode") {
            int mode = 1;
            setting(arg, 1, 1, mode);
        } else if (name == "eoi") {
            setting(arg, s_.eoi);
        } else if (name == "eos") {
            setting(arg, 0, 3, s_.eos);
        } else if (name == "auto") {
            setting(arg, s_.auto_read);
        } else if (name == "eot_enable") {
            setting(arg, s_.eot_enable);
        } else if (name == "eot_char") {
            setting(arg, 0, 255, s_.eot_char);
        } else if (name == "read_tmo_ms") {
            setting(arg, 1, 32000, s_.read_timeout_ms);
        } else if (name == "read") {
            int term = -1;
            if (!arg.empty() && arg != "eoi" && !parse_int(arg, 0, 255, term))
                return;
            read(term);
        } else if (name == "ifc") {
            peer_.interface_clear();
        } else if (name == "clr") {
            peer_.clear(s_.address);
        } else if (name == "rst") {
            s_ = settings{};
        } else if (name == "ver") {
            reply(VERSION_TEXT);
        } else {
            reply("Unrecognized command\r\n");
        }
    }

    gpib_peer& peer_;
    int fd_, watched_;
    settings s_;
    bool gone_ = false;
};

// Cuts each host line after BENCH_MESSAGE_LIMIT characters (an escaped byte
// is one) before the splitter sees it, so that a line that never ends costs
// no memory. Escapes are followed as the splitter follows them.
class line_limit {
public:
    // Appends to `out` what the splitter gets of `data`; true when a line
    // began to be cut in it.
    bool filter(const char* data, std::size_t length, std::string& out)
    {
        bool cut = false;
        for (std::size_t i = 0; i < length; ++i) {
            const char c = data[i];
            if (!escaped_ && c == PROLOGIX_ESC) {
                escaped_ = true;
                continue;
            }
            if (!escaped_ && (c == '\r' || c == '\n')) {
                out += c;
                characters_ = 0;
                dropping_ = false;
                continue;
            }
            if (!dropping_ && characters_ == BENCH_MESSAGE_LIMIT) {
                dropping_ = true;
                cut = true;
            }
            if (!dropping_) {
                if (escaped_)
                    out += PROLOGIX_ESC;
                out += c;
                ++characters_;
            }
            escaped_ = false;
        }
        return cut;
    }

private:
    std::size_t characters_ = 0;
    bool escaped_ = false;
    bool dropping_ = false;
};

} // namespace

void prologix_server::start()
{
    listener_.start([this](int fd) { serve(fd, false); });
}

bool prologix_server::serve_pty(std::string& path, std::string& error)
{
    pty_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_ >= 0 && grantpt(pty_) == 0 && unlockpt(pty_) == 0) {
        path = ptsname(pty_);
        pty_slave_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    // Raw, as a serial adapter's line is: no echo of the replies back to us.
    termios raw{};
    if (pty_slave_ >= 0 && tcgetattr(pty_slave_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(pty_slave_, TCSANOW, &raw);
    }
    if (pty_slave_ < 0 || pipe2(pty_stop_, O_CLOEXEC) != 0) {
        error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        stop();
        return false;
    }
    pty_thread_ = std::thread([this] {
        client_log log("Prologix", "pseudo-terminal");
        serve(pty_, true);
    });
    return true;
}

void prologix_server::stop()
{
    listener_.stop();
    if (pty_thread_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(pty_stop_[1], &byte, 1);
        pty_thread_.join();
    }
    for (int* fd : {&pty_, &pty_slave_, &pty_stop_[0], &pty_stop_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void prologix_server::serve(int fd, bool terminal)
{
    session s(peer_, fd, terminal ? -1 : fd);
    bool heard = false; // for the first-request timeout
    prologix_splitter splitter;
    line_limit limit;
    std::vector<prologix_line> lines;
    std::string kept;
    char buffer[4096];
    for (;;) {
        if (terminal) {
            pollfd p[2] = {{fd, POLLIN, 0}, {pty_stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[1].revents)
                return;
        } else if (!listener_.wait_request(fd, !heard)) {
            return;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        heard = true;
        kept.clear();
        if (limit.filter(buffer, static_cast<std::size_t>(n), kept))
            listener_.say(fd, "a line longer than " + std::to_string(BENCH_MESSAGE_LIMIT) +
                                  " characters: the rest of it up to its end is dropped");
        lines.clear();
        splitter.feed(kept.data(), kept.size(), lines);
        for (const auto& l : lines)
            if (!s.line(l))
                return;
    }
}
