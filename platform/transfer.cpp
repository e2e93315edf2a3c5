// The deadline is checked before each wait and each read, never only when
// poll() times out: a peer that always has bytes ready keeps poll() from ever
// timing out. poll() watches the stop's wake descriptor while no stop is
// pending; once one is (or its safe state is running) the descriptor stays
// readable and would make every wait spin, so it is left out.
#include "platform/transfer.h"

#include "platform/clock.h"
#include "platform/process.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

transfer::transfer(double timeout_ms, std::size_t byte_budget)
    : timeout_ms_(timeout_ms), deadline_ms_(clock_real_ms() + timeout_ms), budget_(byte_budget)
{
}

std::string transfer::why() const
{
    switch (end_) {
    case end::timed_out: return "no time left";
    case end::stopped: return "stopped";
    case end::over_budget: return "more than " + std::to_string(budget_) + " bytes from the peer";
    case end::running: break;
    }
    return "";
}

bool transfer::over()
{
    if (end_ != end::running)
        return true;
    if (process_stop_requested() && !process_stopping())
        end_ = end::stopped;
    else if (taken_ > budget_)
        end_ = end::over_budget;
    else if (clock_real_ms() >= deadline_ms_)
        end_ = end::timed_out;
    return end_ != end::running;
}

int transfer::wait(int fd, short events)
{
    for (;;) {
        if (over())
            return 0;
        const bool watch_stop = !process_stop_requested();
        pollfd p[2] = {{fd, events, 0}, {watch_stop ? process_wake_fd() : -1, POLLIN, 0}};
        const double left = deadline_ms_ - clock_real_ms();
        const int rc = poll(p, 2, left > 0 ? static_cast<int>(std::ceil(left)) : 0);
        if (rc < 0 && errno != EINTR)
            return -1;
        if (rc > 0 && p[0].revents != 0)
            return over() ? 0 : 1;
    }
}

long transfer::read_some(int fd, void* buffer, std::size_t length, std::string& error)
{
    for (;;) {
        const int ready = wait(fd, POLLIN);
        if (ready == 0)
            return 0;
        if (ready < 0) {
            error = std::string("poll: ") + std::strerror(errno);
            return -1;
        }
        // At most what is left of the budget and one byte more, so that the
        // byte past it is seen without taking a flood's whole buffer.
        const std::size_t room = budget_ - std::min(taken_, budget_) + 1;
        const ssize_t n = read(fd, buffer, std::min(length, room));
        if (n > 0) {
            taken_ += static_cast<std::size_t>(n);
            return n;
        }
        if (n == 0) {
            error = "connection closed by the peer";
            return -1;
        }
        if (errno != EINTR && errno != EAGAIN) {
            error = std::string("read: ") + std::strerror(errno);
            return -1;
        }
    }
}

bool transfer::count(std::size_t n)
{
    taken_ += n;
    return !over();
}

int transfer::drain(int fd, std::string& drained, std::string& error)
{
    char scrap[256];
    for (;;) {
        if (over())
            return 0;
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, 0);
        if (rc == 0)
            return 1;
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("poll: ") + std::strerror(errno);
            return -1;
        }
        const long n = read_some(fd, scrap, sizeof scrap, error);
        if (n < 0)
            return -1;
        drained.append(scrap, static_cast<std::size_t>(n));
    }
}

bool transfer::write_all(int fd, const void* data, std::size_t length, std::string& error)
{
    bool sock = true; // until send() says otherwise
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        if (over()) {
            error = "write not taken: " + why();
            return false;
        }
        if (sock) {
            const long n = net_send_some(fd, at, length, sock, error);
            if (n < 0)
                return false;
            if (n > 0) {
                at += n;
                length -= static_cast<std::size_t>(n);
                continue;
            }
        }
        const int ready = wait(fd, POLLOUT);
        if (ready < 0) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (ready == 0 || sock)
            continue;
        const long n = net_write_ready(fd, at, length, error);
        if (n < 0)
            return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

int transfer::connect(const net_address& address, std::string& error)
{
    const int fd = net_connect_begin(address, error);
    if (fd < 0)
        return -1;
    const int ready = wait(fd, POLLOUT);
    if (ready <= 0) {
        close(fd);
        error = ready == 0 ? "no connection to " + address.text() + ": " + why()
                           : "cannot connect to " + address.text() + ": poll: " + std::strerror(errno);
        return -1;
    }
    return net_connect_end(fd, address, error) ? fd : -1;
}
