// The bench server's SCPI sockets: each instrument of a gpib_peer as a LAN
// instrument that takes SCPI over a raw TCP connection (port 5025 on a real
// one). A line up to LF is one message to the instrument; a reply it makes
// goes back on the connection as it comes, ended as the instrument ends it.
// Each connection has its own thread; its messages are worked through one
// after another, as an instrument does.
#pragma once

#include "benchsrv/gpib_peer.h"
#include "benchsrv/tcp_listener.h"

#include <memory>
#include <string>
#include <vector>

class socket_server {
public:
    explicit socket_server(gpib_peer& peer) : peer_(peer) {}

    void configure(const server_limits& limits) { limits_ = limits; }

    // Listens for the instrument at bus `address` on host:port (0 any free port).
    bool listen(const std::string& host, unsigned port, int address, std::string& error);
    // The port of the instrument at `address`; 0 when it is not served.
    unsigned port(int address) const;
    void start();
    void stop();

private:
    struct served {
        int address;
        tcp_listener listener;
    };
    void serve(served& s, int fd);

    gpib_peer& peer_;
    server_limits limits_;
    std::vector<std::unique_ptr<served>> served_;
};
