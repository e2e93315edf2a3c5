// Sockets are left blocking; only connect() runs non-blocking so that it can
// be bounded by poll(). A write to a socket is tried at once and waits with
// poll() only while the socket's buffer is full; other writes and all reads
// first wait with poll() and then make one call that cannot block for long.
#include "platform/net_socket.h"

#include "platform/clock.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns an absolute deadline into the wait that poll() takes. Callers work it out afresh before
// each poll, so retries after a signal share one deadline instead of restarting it. A passed
// deadline gives 0, which makes poll look once and return; a negative value would make it wait
// without limit.
int poll_timeout(double deadline_ms)
{
    const double left = deadline_ms - clock_real_ms();
    if (left <= 0)
        return 0;
    // Rounded up, since 0.3 ms left cut to 0 would report a timeout before the deadline; it
    // becomes 1.
    return static_cast<int>(std::ceil(left));
}

} // namespace

// Splits at the last colon: "bench:5025" gives host "bench" and port 5025, "bench" alone keeps the
// default port. The outputs are written before the checks, so they mean nothing after a false
// return.
bool net_split_host_port(const std::string& text, unsigned default_port, std::string& host, unsigned& port,
                         std::string& error)
{
    host = text;
    port = default_port;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        char* end = nullptr;
        const unsigned long value = std::strtoul(digits.c_str(), &end, 10);
        // strtoul stops at the first character that is no digit, so "80x" leaves `end` on the x
        // and is refused. A number too large for it comes back as ULONG_MAX and fails the range
        // check.
        if (digits.empty() || *end != '\0' || value == 0 || value > 65535) {
            error = "bad port \"" + digits + "\" in \"" + text + "\" (1..65535)";
            return false;
        }
        port = static_cast<unsigned>(value);
    }
    // Reached with an empty text, or with one such as ":5025" that has only a port.
    if (host.empty()) {
        error = "no host in \"" + text + "\"";
        return false;
    }
    return true;
}

bool net_resolve(const std::string& host, unsigned port, net_address& out, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service is passed, so the addresses found carry no port; net_set_port fills it in below.
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        error = "cannot resolve host \"" + host + "\": " + gai_strerror(rc);
        return false;
    }
    // Only the first address found is used. It is copied out before freeaddrinfo releases the
    // list, and net_set_port needs the copied family.
    std::memcpy(&out.addr, found->ai_addr, found->ai_addrlen);
    out.length = found->ai_addrlen;
    freeaddrinfo(found);
    out.host = host;
    net_set_port(out, port);
    return true;
}

// The port is kept twice, in network byte order in the socket address and as a plain number for
// text(); changing it here keeps the two in step.
void net_set_port(net_address& address, unsigned port)
{
    if (address.addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&address.addr)->sin_port = htons(static_cast<uint16_t>(port));
    else if (address.addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&address.addr)->sin6_port = htons(static_cast<uint16_t>(port));
    address.port = port;
}

int net_connect_begin(const net_address& address, std::string& error)
{
    const int fd = socket(address.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at once takes
    // the same path, as its socket is soon writable.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0 && errno != EINPROGRESS) {
        error = "cannot connect to " + address.text() + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool net_connect_end(int fd, const net_address& address, std::string& error)
{
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Writable means only that the connect attempt is over; SO_ERROR tells whether it succeeded.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
        soerr = errno;
    if (soerr != 0) {
        error = "cannot connect to " + address.text() + ": " + std::strerror(soerr);
        close(fd);
        return false;
    }
    // Clears this one flag and keeps the others.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

int net_connect(const net_address& address, double deadline_ms, std::string& error)
{
    const int fd = net_connect_begin(address, error);
    if (fd < 0)
        return -1;
    // A signal ends the poll early while the connect goes on: wait again,
    // or the socket would be handed out before it is connected.
    int rc;
    do {
        pollfd p{fd, POLLOUT, 0};
        rc = poll(&p, 1, poll_timeout(deadline_ms));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        close(fd);
        error = "no connection to " + address.text() + " within the timeout";
        return -1;
    }
    if (rc < 0) {
        error = "cannot connect to " + address.text() + ": poll: " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // On failure net_connect_end has already closed the socket.
    return net_connect_end(fd, address, error) ? fd : -1;
}

int net_wait_readable(int fd, double deadline_ms)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, poll_timeout(deadline_ms));
        // Hang-ups and errors count as readable too, so the read that follows reports them.
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

long net_send_some(int fd, const char* at, std::size_t length, bool& sock, std::string& error)
{
    for (;;) {
        const ssize_t n = send(fd, at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == ENOTSOCK) {
            sock = false;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        error = std::string("write: ") + std::strerror(errno);
        return -1;
    }
}

long net_write_ready(int fd, const char* at, std::size_t length, std::string& error)
{
    const ssize_t n = write(fd, at, length);
    if (n >= 0)
        return n;
    if (errno == EINTR || errno == EAGAIN)
        return 0;
    error = std::string("write: ") + std::strerror(errno);
    return -1;
}

// If send() takes 6 of 10 bytes, the loop offers the other 4 at once and polls only when nothing
// is taken. After a false return part of the data may already be out.
bool net_write_all(int fd, const void* data, std::size_t length, double deadline_ms, std::string& error)
{
    bool sock = true; // until send() says otherwise
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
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
        pollfd p{fd, POLLOUT, 0};
        const int rc = poll(&p, 1, poll_timeout(deadline_ms));
        if (rc == 0) {
            error = "write not taken within the timeout";
            return false;
        }
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        // There is room again: back to send(), which does not block.
        if (sock)
            continue;
        const long n = net_write_ready(fd, at, length, error);
        if (n < 0)
            return false;
        // May be 0 after an interrupted write; the loop then polls again under the same deadline.
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// `length` must be above 0, since a read of no bytes returns 0 and would pass for a closed
// connection.
long net_read_some(int fd, void* buffer, std::size_t length, double deadline_ms, std::string& error)
{
    for (;;) {
        const int ready = net_wait_readable(fd, deadline_ms);
        if (ready == 0)
            return 0;
        if (ready < 0) {
            error = std::string("poll: ") + std::strerror(errno);
            return -1;
        }
        const ssize_t n = read(fd, buffer, length);
        if (n > 0)
            return n;
        // End of stream becomes -1, because 0 already means that the deadline passed.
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
