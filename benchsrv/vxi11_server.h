// The bench server's VXI-11 gateway: the core channel (program 0x0607AF) on
// TCP, with links named "gpib0,N" to the instruments of a gpib_peer and
// "gpib0" for the interface itself (IFC through docmd). Each connection has
// its own thread, so a read that waits for a slow instrument stalls only the
// link that asked for it.
//
// Beside the gateway, each instrument may be a LAN instrument of its own: a
// host address of its own whose VXI-11 server has the one device "inst0".
// A host has one VXI-11 port (the one its portmapper names), so the
// instruments listen on the gateway's port number at their own addresses,
// and a connection is the gateway's or an instrument's by the address it
// came to.
#pragma once

#include "benchsrv/gpib_peer.h"
#include "benchsrv/rpc_tcp.h"
#include "benchsrv/wait_set.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

constexpr unsigned VXI11_MAX_RECV = 1024; // what create_link advertises
// Links one connection may hold at once; create_link beyond them is refused
// as out of resources.
constexpr std::size_t VXI11_MAX_LINKS = 32;

// Parses a device name: "gpib0" (address -1, the interface) or "gpib0,N" with
// N 0..30. False with the VXI-11 error for anything else.
bool vxi11_parse_device(const std::string& name, int& address, int& error);

// An instrument served as a LAN instrument at `host` (a numeric address).
struct lan_instrument {
    std::string host;
    int address;
};

class vxi11_server {
public:
    explicit vxi11_server(gpib_peer& peer);
    ~vxi11_server();

    void configure(const server_limits& limits)
    {
        rpc_.configure("VXI-11", limits);
        limits_ = limits;
        wait_limit_ms_ = limits.idle_timeout_ms;
    }
    bool listen(const std::string& host, unsigned port, std::string& error)
    {
        host_ = host;
        any_port_ = port == 0;
        return rpc_.listen(host, port, error);
    }
    unsigned port() const { return rpc_.port(); }
    std::size_t connections() { return rpc_.connections(); }

    // After listen(): serves each of `instruments` at its own address on
    // port(), its device inst0 the instrument. With `gateway_takes_all` (the
    // gateway listens on every address of the host) their connections come
    // to the gateway's socket already and only need telling apart. When
    // listen() took any free port and one of the instruments' addresses has
    // it taken, the gateway moves to another.
    bool listen_instruments(const std::vector<lan_instrument>& instruments, bool gateway_takes_all,
                            std::string& error);

    void start();
    void stop();

    // Registers the listening port with the host's portmapper (rpcbind),
    // replacing a registration left by an earlier run. False with a message
    // when no portmapper runs or it refuses.
    bool register_portmap(std::string& message);

    // Shared by the sessions of all connections: link numbers and device locks.
    struct shared_state {
        std::mutex mutex;
        int next_link = 1;
        std::map<int, int> lock_owner; // address -> link holding its lock
        wait_set unlocked;             // a lock was given up
    };

private:
    std::unique_ptr<rpc_session> make_session(int fd);

    gpib_peer& peer_;
    shared_state shared_;
    rpc_tcp_server rpc_;
    bool listen_each(const std::vector<lan_instrument>& instruments, bool gateway_takes_all, std::string& error);

    server_limits limits_;
    std::string host_;
    bool any_port_ = false; // listen() was given port 0
    std::map<std::string, int> instruments_; // numeric host -> bus address
    std::vector<std::unique_ptr<rpc_tcp_server>> instrument_rpc_;
    double wait_limit_ms_ = server_limits{}.idle_timeout_ms; // bounds a read's io_timeout and a lock_timeout
    bool registered_ = false;
};
