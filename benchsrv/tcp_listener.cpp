// Connection threads are detached: each closes its own descriptor when it
// is done, under the listener's lock, so that stop() never shuts down a
// number that was closed and given to another socket.
#include "benchsrv/tcp_listener.h"

#include "benchsrv/client_log.h"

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
#include <cstring>
#include <system_error>

namespace {

// The client's address and port as numbers; false when it cannot be told.
bool peer_address(int fd, std::string& host, std::string& port)
{
    // Numeric flags keep getnameinfo() from asking a name server, which could stall the acceptor
    // thread that calls this through take(). sockaddr_storage has room for an IPv4 or an IPv6
    // peer.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char h[NI_MAXHOST], service[NI_MAXSERV];
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, h, sizeof h, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    // Written only on success, so after a false return the caller's strings are as it passed them;
    // take() relies on that and goes on with an empty address.
    host = h;
    port = service;
    return true;
}

std::string peer_name(int fd)
{
    std::string host, port;
    return peer_address(fd, host, port) ? host + ":" + port : "a client";
}

// The address listen() binds to: the first that `host` resolves to.
addrinfo* resolve_passive(const std::string& host, const std::string& service)
{
    // AF_UNSPEC leaves the choice between IPv4 and IPv6 to the resolver's order. The caller owns
    // the returned list and must give it to freeaddrinfo(); a null return means the host did not
    // resolve.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0)
        return nullptr;
    return found;
}

// Milliseconds as a socket option or poll() takes them, capped; -1 for none.
int int_ms(double ms) { return ms > 0 ? static_cast<int>(std::min(std::ceil(ms), double(INT_MAX))) : -1; }

// The result of setsockopt() is dropped on purpose of the call's shape: an option the system
// refuses leaves that socket at its default and the connection goes on.
void set_option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

} // namespace

// Judges the same first result that listen() would bind to, since both go through
// resolve_passive(); the port plays no part, hence "0". A host that does not resolve counts as not
// loopback.
bool listen_host_is_loopback(const std::string& host)
{
    addrinfo* found = resolve_passive(host, "0");
    if (!found)
        return false;
    bool loopback = false;
    if (found->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (found->ai_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
        loopback = IN6_IS_ADDR_LOOPBACK(&in6) || (IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127);
    }
    freeaddrinfo(found);
    return loopback;
}

bool listen_host_is_wildcard(const std::string& host)
{
    addrinfo* found = resolve_passive(host, "0");
    if (!found)
        return false;
    bool any = false;
    if (found->ai_family == AF_INET)
        any = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_ANY);
    else if (found->ai_family == AF_INET6)
        any = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
    freeaddrinfo(found);
    return any;
}

void tcp_listener::configure(const std::string& name, const server_limits& limits)
{
    name_ = name;
    // The acceptor and the connection threads read name and limits without the mutex, so this has
    // to be called before start().
    limits_ = limits;
}

bool tcp_listener::listen(const std::string& host, unsigned port, std::string& error)
{
    const std::string service = std::to_string(port);
    addrinfo* found = resolve_passive(host, service);
    if (!found) {
        error = "cannot resolve \"" + host + "\"";
        return false;
    }
    listen_fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listen_fd_ >= 0)
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The chain stops at the first step that fails. The :: is needed because the member listen()
    // hides the system call.
    const bool ok = listen_fd_ >= 0 && bind(listen_fd_, found->ai_addr, found->ai_addrlen) == 0 &&
                    ::listen(listen_fd_, SOMAXCONN) == 0;
    freeaddrinfo(found);
    if (!ok) {
        // The message is built before close(), which may set errno itself.
        error = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
        if (listen_fd_ >= 0)
            close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // With port 0 the kernel picks a free port, so the real number is read back from the socket
    // for port() to report.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return true;
}

void tcp_listener::start(handler serve)
{
    // Must be in place before the acceptor starts, because connection threads call serve_ without
    // a lock.
    serve_ = std::move(serve);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Ends the acceptor first, so that no connection can join open_ afterwards, then shuts down the
// open ones and waits until their threads have removed themselves. A handler must not call this
// from its own connection thread: it would wait for itself. A second call finds nothing to join
// and no descriptor to close.
void tcp_listener::stop()
{
    if (acceptor_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
        acceptor_.join();
    }
    {
        std::unique_lock lock(mutex_);
        // shutdown() wakes a thread blocked in poll() or read() but leaves the descriptor number
        // taken; closing it is left to that thread.
        for (const connection& c : open_)
            shutdown(c.fd, SHUT_RDWR);
        // The wait releases the mutex, which the finishing threads need to take themselves off the
        // list.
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
    // A connection thread has its own log. The acceptor, when it refuses a client, has none and
    // names the client from the socket, so fd must still be open here.
    if (client_log* log = client_log::of_this_thread())
        log->say(text);
    else
        client_log_say(name_, peer_name(fd), text);
}

bool tcp_listener::wait_request(int fd, bool first) const
{
    const double idle = limits_.idle_timeout_ms, silent = limits_.first_request_timeout_ms;
    // The shorter limit wins, and zero or less means none. With 10000 ms for the first request and
    // 5000 ms idle, the idle limit applies from the start; with no idle limit, the 10000 ms apply
    // until something has come.
    const bool first_limit = first && silent > 0 && (idle <= 0 || silent < idle);
    const double limit = first_limit ? silent : idle;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do
        rc = poll(&p, 1, int_ms(limit));
    while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        const std::string seconds = std::to_string(static_cast<long>(limit / 1000));
        say(fd, first_limit
                    ? "nothing came in the " + seconds + " s since it opened (--first-request-timeout): connection closed"
                    : "nothing came for " + seconds + " s (--idle-timeout): connection closed");
        return false;
    }
    // A hang-up or a poll() error also returns true: the caller's read() then finds the end or the
    // error.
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
        // Looked at before the listening socket, so a stop wins over a connection that is pending
        // at the same moment.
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
    // Small replies go out at once instead of waiting for the client to acknowledge earlier ones.
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // A peer that is gone without a FIN or a reset answers no probe; the
    // user timeout ends it just as soon when replies to it are unacknowledged.
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(limits_.keepalive_idle_s));
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(limits_.keepalive_interval_s));
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(limits_.keepalive_count));
    set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, int_ms(1000 * limits_.dead_peer_s()));
    // A client that takes no replies fails the send instead of holding its
    // thread in it for ever.
    const timeval send_timeout{static_cast<time_t>(SEND_TIMEOUT_MS / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

    // A client gone already has no address; its thread finds it gone.
    std::string address, port;
    const std::string name = peer_address(fd, address, port) ? address + ":" + port : "a client";
    std::unique_lock lock(mutex_);
    if (open_.size() >= limits_.max_connections) {
        // Only the first refusal of a run is logged; the flag falls again when a connection is
        // admitted. The lock is released before logging and closing, so that finishing threads are
        // not held up.
        const bool first = !refusing_;
        refusing_ = true;
        lock.unlock();
        if (first)
            say(fd, std::to_string(limits_.max_connections) +
                        " connections are open (--max-connections): refused, as is every further one until one ends");
        close(fd);
        return;
    }
    address_use& use = per_address_[address];
    if (use.open >= limits_.max_per_address) {
        // Everything needed from `use` is taken before unlock(): after it, a finishing connection
        // may erase the entry.
        const bool first = !use.refusing;
        use.refusing = true;
        lock.unlock();
        if (first)
            say(fd, std::to_string(limits_.max_per_address) +
                        " connections from this address are open (--max-per-address): refused, as is every further "
                        "one from it until one ends");
        close(fd);
        return;
    }
    refusing_ = false;
    use.refusing = false;
    ++use.open;
    // A list keeps this iterator valid while other connections come and go, so the thread can hold
    // it for its whole life.
    const auto at = open_.insert(open_.end(), connection{fd, address});
    // Called under the lock, once the connection is done.
    const auto forget = [this](std::list<connection>::iterator c) {
        // An address with no open connection loses its entry, so the map holds no more than the
        // addresses in use.
        const auto use = per_address_.find(c->address);
        if (--use->second.open == 0)
            per_address_.erase(use);
        open_.erase(c);
    };
    try {
        // The lock is still held here, so a handler that returns at once waits at the mutex until
        // take() is done.
        std::thread([this, at, forget, name] {
            {
                // The inner block destroys the log while the connection is still in open_, so
                // stop() cannot return before the log is finished.
                client_log log(name_, name);
                serve_(at->fd);
            }
            std::lock_guard done(mutex_);
            close(at->fd);
            forget(at);
            // Notified with the mutex held: stop() cannot wake, return and let the listener be
            // destroyed until this thread is through with ended_.
            ended_.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // The thread never ran, so its bookkeeping is undone here, under the lock that forget()
        // needs.
        forget(at);
        lock.unlock();
        say(fd, std::string("no thread for this connection (") + e.what() + "): refused");
        close(fd);
    }
}

// Fills `data` from bytes left over by earlier reads, then from the socket. Asked for 10 bytes
// with 4 kept, it copies the 4, waits, refills the buffer and copies 6 more; what came beyond them
// stays for the next call. On false, part of `data` may already be written.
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
        if (!listener_.wait_request(fd_, !heard_))
            return false;
        // A long rest goes straight to where it belongs.
        const bool direct = length >= sizeof buffer_;
        // Reached only when the buffer is used up, so neither way of reading can overtake or
        // overwrite kept bytes.
        const ssize_t n = direct ? read(fd_, to, length) : read(fd_, buffer_, sizeof buffer_);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // From now on waits use the idle timeout alone, no longer the first-request one.
        heard_ = true;
        if (direct) {
            to += n;
            length -= static_cast<std::size_t>(n);
        } else {
            at_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
    }
}
