// Finished connections are joined and closed at the next accept, so a
// long-running server holds only the threads of live connections.
#include "benchsrv/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
                    ::listen(listen_fd_, 16) == 0;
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
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return true;
}

void tcp_listener::start(handler serve)
{
    serve_ = std::move(serve);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    acceptor_ = std::thread([this] { accept_loop(); });
}

void tcp_listener::stop()
{
    if (acceptor_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
        acceptor_.join();
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& conn : connections_)
            shutdown(conn.fd, SHUT_RDWR);
    }
    for (auto& conn : connections_) {
        conn.thread.join();
        close(conn.fd);
    }
    connections_.clear();
    for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void tcp_listener::reap_finished()
{
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done.load()) {
            it->thread.join();
            close(it->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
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
        if (p[1].revents)
            return;
        reap_finished();
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the pending connection stays
            // queued and poll reports it at once again, so pause instead of
            // spinning until finished connections free their descriptors.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                poll(nullptr, 0, 100);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        connection& conn = connections_.emplace_back();
        conn.fd = fd;
        conn.thread = std::thread([this, &conn] {
            serve_(conn.fd);
            // The peer sees the end now; the descriptor is closed when the
            // thread is joined, so that its number is not reused before.
            shutdown(conn.fd, SHUT_RDWR);
            conn.done.store(true);
        });
    }
}
