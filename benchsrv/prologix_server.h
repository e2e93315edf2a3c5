// The bench server's Prologix-style adapter: the host stream of a TCP
// connection (or of a pseudo-terminal, standing in for the serial adapters)
// split into command and data lines (prologix_codec.h); data lines go to the
// addressed instrument of a gpib_peer with the ++eos terminator and EOI as
// ++eoi says, ++read sends the instrument's reply back. Each connection has
// its own settings and thread.
#pragma once

#include "benchsrv/gpib_peer.h"
#include "benchsrv/tcp_listener.h"

#include <string>
#include <thread>

class prologix_server {
public:
    explicit prologix_server(gpib_peer& peer) : peer_(peer) {}
    ~prologix_server() { stop(); }

    void configure(const server_limits& limits) { listener_.configure("Prologix", limits); }
    bool listen(const std::string& host, unsigned port, std::string& error)
    {
        return listener_.listen(host, port, error);
    }
    unsigned port() const { return listener_.port(); }
    std::size_t connections() { return listener_.connections(); }
    void start();

    // Serves a pseudo-terminal: opens one and gives the path of its slave
    // side, for a board to open as a serial device.
    bool serve_pty(std::string& path, std::string& error);

    void stop();

private:
    void serve(int fd, bool terminal);

    gpib_peer& peer_;
    tcp_listener listener_;
    int pty_ = -1;
    int pty_slave_ = -1; // kept open, so that the master waits for bytes while no board has it open
    int pty_stop_[2] = {-1, -1};
    std::thread pty_thread_;
};
