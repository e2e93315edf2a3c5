// Connection threads are detached: each closes its own descriptor when it
// is done, under the listener's lock, so that stop() never shuts down a
// number that was closed and given to another socket.
#include "benchsrv/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

// The address is formatted numerically, so no name lookup can delay a message. A client that has
// already gone makes getpeername() fail, and the message then says "a client".
std::string peer_name(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "a client";
    return std::string(host) + ":" + service;
}

} // namespace

// Nothing here takes the lock, although the acceptor and the connection threads read both fields;
// that is why it has to come before start().
void tcp_listener::configure(const std::string& name, const server_limits& limits)
{
    name_ = name;
    limits_ = limits;
}

bool tcp_listener::listen(const std::string& host, unsigned port, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
        error = "cannot resolve \"" + host + "\"";
        return false;
    }
    listen_fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listen_fd_ >= 0)
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = listen_fd_ >= 0 && bind(listen_fd_, found->ai_addr, found->ai_addrlen) == 0 &&
                    ::listen(listen_fd_, SOMAXCONN) == 0;
    freeaddrinfo(found);
    if (!ok) {
        error = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
        if (listen_fd_ >= 0)
            close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    // With port 0 the system picks the port, so the number is read back from the bound socket. It
    // sits in a different structure for IPv4 and IPv6, in network byte order.
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return true;
}

void tcp_listener::start(handler serve)
{
    // The handler and the wake pipe are in place before the acceptor starts, since that thread
    // uses both without a lock.
    serve_ = std::move(serve);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    acceptor_ = std::thread([this] { accept_loop(); });
}

void tcp_listener::stop()
{
    // The acceptor is joined before the connections are shut down, so no new one can join open_
    // behind the loop below. A second call, as from the destructor, finds no thread, no
    // connections and descriptors of -1, and does nothing.
    if (acceptor_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
        acceptor_.join();
    }
    {
        std::unique_lock lock(mutex_);
        for (const int fd : open_)
            shutdown(fd, SHUT_RDWR);
        // Shutdown makes the handlers' blocked polls and reads return. The wait gives up the mutex
        // meanwhile, which each connection thread needs to close its descriptor and leave open_.
        ended_.wait(lock, [this] { return open_.empty(); });
    }
    for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

std::size_t tcp_listener::connections()
{
    std::lock_guard lock(mutex_);
    return open_.size();
}

void tcp_listener::say(int fd, const std::string& text) const
{
    std::fprintf(stderr, "m2-bench: %s: %s: %s\n", name_.c_str(), peer_name(fd).c_str(), text.c_str());
}

bool tcp_listener::wait_request(int fd) const
{
    // Rounding up keeps a timeout of 0.4 ms from becoming 0, which would make poll() return at
    // once; it becomes 1. The cap keeps the conversion to int in range, and a limit of 0 becomes
    // -1, a wait without end.
    const int timeout = limits_.idle_timeout_ms > 0
                            ? static_cast<int>(std::min(std::ceil(limits_.idle_timeout_ms), double(INT_MAX)))
                            : -1;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do
        rc = poll(&p, 1, timeout);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        say(fd, "nothing came for " + std::to_string(static_cast<long>(limits_.idle_timeout_ms / 1000)) +
                    " s (--idle-timeout): connection closed");
        return false;
    }
    // A hangup or a poll error also counts as true: the caller's read then meets the end of stream
    // or the error itself.
    return true;
}

void tcp_listener::accept_loop()
{
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake pipe is looked at before the listening socket, so stop() wins over clients
        // still queued.
        if (p[1].revents)
            return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the pending connection stays
            // queued and poll reports it at once again, so pause instead of
            // spinning until finished connections free their descriptors.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                poll(nullptr, 0, 100);
            continue;
        }
        take(fd);
    }
}

void tcp_listener::take(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that takes no replies fails the send instead of holding its
    // thread in it for ever.
    const timeval send_timeout{static_cast<time_t>(SEND_TIMEOUT_MS / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

    // The lock is held from the limit check until the thread exists, so the count cannot change in
    // between. A handler that returns at once still waits for it before erasing its entry, which
    // keeps `at` valid in the catch below.
    std::unique_lock lock(mutex_);
    if (open_.size() >= limits_.max_connections) {
        // With a limit of 64 and 64 open, the 65th client is refused with a message and the 66th
        // silently. The lock is dropped before the message, so writing it holds up no finishing
        // connection.
        const bool first = !refusing_;
        refusing_ = true;
        lock.unlock();
        if (first)
            say(fd, std::to_string(limits_.max_connections) +
                        " connections are open (--max-connections): refused, as is every further one until one ends");
        close(fd);
        return;
    }
    refusing_ = false;
    // A list keeps this iterator valid while other connections come and go, so the thread can
    // erase its own entry without searching.
    const auto at = open_.insert(open_.end(), fd);
    try {
        std::thread([this, at] {
            serve_(*at);
            std::lock_guard done(mutex_);
            close(*at);
            open_.erase(at);
            // Notified with the lock still held, so stop() cannot return from its wait, and the
            // listener go away, before this call is done.
            ended_.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // Without a thread nobody else would remove the entry, and stop() would wait for it for
        // ever.
        open_.erase(at);
        lock.unlock();
        say(fd, std::string("no thread for this connection (") + e.what() + "): refused");
        close(fd);
    }
}

// Each round first hands out what the buffer holds, then reads more only if something is still
// missing. If 12 bytes arrive together, a call for 4 leaves at_ at 4 and end_ at 12, and a call
// for the next 8 needs no system call. On false, `data` may be partly filled.
bool request_reader::read_exact(void* data, std::size_t length)
{
    char* to = static_cast<char*>(data);
    for (;;) {
        const std::size_t kept = std::min(length, end_ - at_);
        std::memcpy(to, buffer_ + at_, kept);
        at_ += kept;
        to += kept;
        length -= kept;
        if (length == 0)
            return true;
        // Reached only with the buffer used up, so the read below overwrites nothing that was not
        // yet taken.
        if (!listener_.wait_request(fd_))
            return false;
        // A long rest goes straight to where it belongs.
        const bool direct = length >= sizeof buffer_;
        const ssize_t n = direct ? read(fd_, to, length) : read(fd_, buffer_, sizeof buffer_);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A direct read never asks for more than `length`, so the next request's bytes stay in the
        // socket. For 5000 bytes of which 1000 come first, the remaining 4000 go through the
        // buffer.
        if (direct) {
            to += n;
            length -= static_cast<std::size_t>(n);
        } else {
            at_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
    }
}
