// A listening TCP socket that serves each connection on a thread of its
// own, shared by the bench server's three services. stop() closes the
// socket, shuts every connection down and joins the threads.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

class tcp_listener {
public:
    // Serves one connection until it ends; the listener closes the socket.
    using handler = std::function<void(int fd)>;

    tcp_listener() = default;
    tcp_listener(const tcp_listener&) = delete;
    tcp_listener& operator=(const tcp_listener&) = delete;
    ~tcp_listener() { stop(); }

    // Binds and listens; port 0 takes any free port (see port()).
    bool listen(const std::string& host, unsigned port, std::string& error);
    unsigned port() const { return port_; }

    void start(handler serve);
    void stop();

private:
    struct connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void accept_loop();
    void reap_finished();

    handler serve_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    unsigned port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<connection> connections_;
};
