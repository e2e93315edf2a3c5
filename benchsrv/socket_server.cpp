// A message longer than the instrument takes (BENCH_MESSAGE_LIMIT) is cut
// there and the rest of its line dropped, so that a line without end costs
// no memory. After each message the instrument is asked whether it has a
// reply coming; only then does the session wait for it (up to the idle
// timeout, or until the client hangs up), as a real instrument answers a
// query and nothing else.
#include "benchsrv/socket_server.h"

#include "bench/bench.h"
#include "platform/clock.h"
#include "platform/net_socket.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace {

constexpr std::size_t REPLY_PIECE = 1024;

} // namespace

bool socket_server::listen(const std::string& host, unsigned port, int address, std::string& error)
{
    auto s = std::make_unique<served>();
    s->address = address;
    s->listener.configure("SCPI socket " + std::to_string(address), limits_);
    if (!s->listener.listen(host, port, error))
        return false;
    served_.push_back(std::move(s));
    return true;
}

unsigned socket_server::port(int address) const
{
    for (const auto& s : served_)
        if (s->address == address)
            return s->listener.port();
    return 0;
}

void socket_server::start()
{
    for (auto& s : served_) {
        served* one = s.get();
        one->listener.start([this, one](int fd) { serve(*one, fd); });
    }
}

void socket_server::stop()
{
    for (auto& s : served_)
        s->listener.stop();
}

void socket_server::serve(served& s, int fd)
{
    std::string message;
    bool heard = false, cut = false;
    char buffer[4096];
    for (;;) {
        if (!s.listener.wait_request(fd, !heard))
            return;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        heard = true;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                if (message.size() < BENCH_MESSAGE_LIMIT)
                    message += buffer[i];
                else if (!cut) {
                    cut = true;
                    s.listener.say(fd, "a line longer than " + std::to_string(BENCH_MESSAGE_LIMIT) +
                                           " characters: the rest of it up to its end is dropped");
                }
                continue;
            }
            message += '\n';
            peer_.write(s.address, message, true);
            message.clear();
            cut = false;
            while (peer_.reply_pending(s.address)) {
                std::string reply;
                bool end = false;
                const double wait_ms = limits_.idle_timeout_ms > 0 ? limits_.idle_timeout_ms : INFINITY;
                const auto how =
                    peer_.read_for_client(fd, s.address, REPLY_PIECE, -1, clock_real_ms() + wait_ms, reply, end);
                std::string error;
                if (how == gpib_peer::read_end::client_gone ||
                    !net_write_all(fd, reply.data(), reply.size(), clock_real_ms() + SEND_TIMEOUT_MS, error))
                    return;
                if (end || how == gpib_peer::read_end::timed_out)
                    break;
            }
        }
    }
}
