// A listening TCP socket that serves each connection on a thread of its
// own, shared by the bench server's three services. It serves at most
// `max_connections` at once, and at most `max_per_address` of them from one
// address, so that one client cannot take every place: one more is closed
// at once, as is one whose thread cannot be made, and the server goes on.
// Every connection has TCP keepalive, so a client that vanished without a
// word (a cable pulled, a PC switched off) is found and its connection
// ended; one that sends nothing at all is closed sooner than one that went
// quiet. A connection's
// descriptor is closed as soon as its thread is done. stop() closes the
// socket, shuts every connection down and waits for their threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct server_limits {
    unsigned max_connections = 64;
    unsigned max_per_address = 16;
    double idle_timeout_ms = 3600 * 1000.0; // 0: never; it also bounds every wait for a client
    double first_request_timeout_ms = 30 * 1000.0; // nothing came since the connection opened; 0: never
    // Probes after keepalive_idle_s without traffic, every keepalive_interval_s;
    // keepalive_count unanswered ones end the connection: 60 s in all.
    unsigned keepalive_idle_s = 30, keepalive_interval_s = 5, keepalive_count = 6;

    // How long a peer that answers nothing keeps its connection.
    double dead_peer_s() const { return keepalive_idle_s + double(keepalive_interval_s) * keepalive_count; }
};

// True when `host` (as listen() takes it) is a loopback address, which no
// other machine reaches.
bool listen_host_is_loopback(const std::string& host);
// True when `host` is the wildcard address (0.0.0.0, ::): every address of the host.
bool listen_host_is_wildcard(const std::string& host);

// How long a connection may take to accept what it is sent.
constexpr double SEND_TIMEOUT_MS = 5000;

class tcp_listener {
public:
    // Serves one connection until it ends; the listener closes the socket.
    using handler = std::function<void(int fd)>;

    tcp_listener() = default;
    tcp_listener(const tcp_listener&) = delete;
    tcp_listener& operator=(const tcp_listener&) = delete;
    ~tcp_listener() { stop(); }

    // The service's name in messages, and its limits; before start().
    void configure(const std::string& name, const server_limits& limits);

    // Binds and listens; port 0 takes any free port (see port()).
    bool listen(const std::string& host, unsigned port, std::string& error);
    unsigned port() const { return port_; }

    void start(handler serve);
    void stop();

    // For a handler: waits for the client's next bytes. False (with a
    // message) when nothing came within the idle timeout, or within the
    // first-request timeout while `first` (nothing has come yet).
    bool wait_request(int fd, bool first) const;

    // A message about the client on `fd` on m2-bench's output, through the
    // connection's log when said on its thread (client_log.h).
    void say(int fd, const std::string& text) const;

    std::size_t connections();

private:
    void accept_loop();
    void take(int fd);

    std::string name_ = "TCP";
    server_limits limits_;
    handler serve_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    unsigned port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable ended_;
    struct connection {
        int fd;
        std::string address; // the client's, without its port
    };
    // Connections from one address, and whether their limit was said since
    // one from there was last taken.
    struct address_use {
        unsigned open = 0;
        bool refusing = false;
    };
    std::list<connection> open_; // the connections being served
    std::map<std::string, address_use> per_address_; // of the open ones
    bool refusing_ = false; // said that the limit is reached, until one is taken again
};

// A handler's reads of its client's requests, through a buffer of its own:
// a request that came in one piece costs one poll() and one read(), however
// it is taken apart. Every wait, inside a request too, ends at the idle
// timeout.
class request_reader {
public:
    request_reader(const tcp_listener& listener, int fd) : listener_(listener), fd_(fd) {}

    // False at the end of the stream, on an error or when nothing came in time.
    bool read_exact(void* data, std::size_t length);

private:
    const tcp_listener& listener_;
    int fd_;
    bool heard_ = false; // a byte has come
    char buffer_[4096];
    std::size_t at_ = 0, end_ = 0; // bytes read but not yet taken
};
