// TCP and descriptor helpers with deadlines for the network boards: every
// wait is a poll() against a real-time deadline, so no transfer blocks longer
// than the timeout it was given. Deadlines are clock_real_ms() values
// (platform/clock.h): real time, whatever the station clock does.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

struct net_address {
    sockaddr_storage addr{};
    socklen_t length = 0;
    std::string host;
    unsigned port = 0;
    std::string text() const { return host + ":" + std::to_string(port); } // for messages
};

// Splits "host" or "host:port"; the port falls back to `default_port`.
bool net_split_host_port(const std::string& text, unsigned default_port, std::string& host, unsigned& port,
                         std::string& error);

// Resolves a host name or numeric address to a TCP address.
bool net_resolve(const std::string& host, unsigned port, net_address& out, std::string& error);
void net_set_port(net_address& address, unsigned port);

// A connected, blocking TCP socket (CLOEXEC, TCP_NODELAY), or -1 with the reason.
int net_connect(const net_address& address, double deadline_ms, std::string& error);

// The two halves of net_connect, for a caller that waits in between on its
// own terms (platform/transfer.h): a socket whose connect is under way (or
// -1 with the reason), then, once it is writable, the connection made (the
// socket blocking again) or false with the reason (the socket closed).
int net_connect_begin(const net_address& address, std::string& error);
bool net_connect_end(int fd, const net_address& address, std::string& error);

// 1 readable (or hung up), 0 deadline passed, -1 poll failed.
int net_wait_readable(int fd, double deadline_ms);

// The two steps of every write loop over a link. net_send_some: one send()
// that does not block, MSG_NOSIGNAL (a peer that went away is an error, not
// SIGPIPE): the bytes taken, 0 when the socket is full or fd proved to be no
// socket (a serial device: `sock` turns false), -1 with the reason.
// net_write_ready: one write() to a file that poll said is writable: the
// bytes taken (0: none this time), -1 with the reason.
long net_send_some(int fd, const char* at, std::size_t length, bool& sock, std::string& error);
long net_write_ready(int fd, const char* at, std::size_t length, std::string& error);

// Writes all bytes before the deadline, in those two steps.
bool net_write_all(int fd, const void* data, std::size_t length, double deadline_ms, std::string& error);

// Reads what is there, waiting until the deadline for the first byte:
// >0 bytes read, 0 deadline passed, -1 end of stream or error (in `error`).
long net_read_some(int fd, void* buffer, std::size_t length, double deadline_ms, std::string& error);
