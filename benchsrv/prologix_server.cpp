// One session per connection holds the adapter settings a host can change:
// address, EOI, eos terminator, read-after-write, eot marking and the read
// timeout, with the defaults of a freshly powered adapter. A command with no
// argument reports its setting; unknown commands are answered as the
// original adapter does. Reads stop at EOI (and at the given character for
// "++read N"), or when no byte has come for read_tmo_ms.
#include "benchsrv/prologix_server.h"

#include "ieee488/prologix_codec.h"
#include "platform/clock.h"
#include "platform/net_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
    session(gpib_peer& peer, int fd) : peer_(peer), fd_(fd) {}

    void line(const prologix_line& l)
    {
        if (l.command)
            command(l.text);
        else
            data(l.text);
    }

private:
    // False when the client no longer takes what it is sent.
    bool reply(const std::string& text)
    {
        std::string error;
        return net_write_all(fd_, text.data(), text.size(), clock_real_ms() + 5000, error);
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
            const bool in_time = peer_.read(s_.address, 256, term, clock_real_ms() + s_.read_timeout_ms, chunk, end);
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
    int fd_;
    settings s_;
};

} // namespace

void prologix_server::start()
{
    listener_.start([this](int fd) { serve(fd, false); });
}

bool prologix_server::serve_pty(std::string& path, std::string& error)
{
    pty_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_ < 0 || grantpt(pty_) != 0 || unlockpt(pty_) != 0) {
        error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        if (pty_ >= 0)
            close(pty_);
        pty_ = -1;
        return false;
    }
    path = ptsname(pty_);
    pty_thread_ = std::thread([this] { serve(pty_, true); });
    return true;
}

void prologix_server::stop()
{
    stopping_ = true;
    listener_.stop();
    if (pty_thread_.joinable())
        pty_thread_.join();
    if (pty_ >= 0)
        close(pty_);
    pty_ = -1;
}

void prologix_server::serve(int fd, bool terminal)
{
    session s(peer_, fd);
    prologix_splitter splitter;
    std::vector<prologix_line> lines;
    char buffer[512];
    while (!stopping_) {
        // Short polls, so that a pseudo-terminal (which shutdown() cannot
        // wake) still notices the stop.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (!terminal)
                return;
            // The serial side was closed; wait for the next board to open it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        lines.clear();
        splitter.feed(buffer, static_cast<std::size_t>(n), lines);
        for (const auto& l : lines)
            s.line(l);
    }
}
