// One client connection to a VXI-11 gateway's core channel and the calls the
// vxi11 board makes over it. RPC and XDR come from libtirpc and the stubs that
// rpcgen makes of vxi11.x; this unit adds what the stubs leave out: finding
// the port through the portmapper, and a real-time deadline on every call
// (connect, send and the wait for the reply).
#pragma once

#include "ieee488/vxi11_codes.h"
#include "platform/net_socket.h"

#include <cstddef>
#include <string>

struct __rpc_client;

// Results of a call: >= 0 is the gateway's VXI-11 error code (0 none), the
// negative values are failures of the connection itself.
constexpr int VXI11_TIMED_OUT = -1; // no reply before the deadline (the connection stays)
constexpr int VXI11_BROKEN = -2;    // connection lost or garbled; it has been closed

class vxi11_client {
public:
    vxi11_client() = default;
    vxi11_client(const vxi11_client&) = delete;
    vxi11_client& operator=(const vxi11_client&) = delete;
    ~vxi11_client() { close(); }

    // Connects to the core channel: on `port`, or with port 0 on the port the
    // host's portmapper (port 111) gives for the core program.
    bool connect(const net_address& host, unsigned port, double deadline_ms, std::string& error);
    bool connected() const { return client_ != nullptr; }
    void close();

    // What went wrong in the last call that returned a negative result.
    const std::string& failure() const { return failure_; }

    int create_link(const std::string& device, double deadline_ms, int& lid, std::size_t& max_recv);
    int destroy_link(int lid, double deadline_ms);
    // One device_write; `written` gets the count the gateway took.
    int write(int lid, const char* data, std::size_t length, int flags, double deadline_ms, std::size_t& written);
    // One device_read of at most `request` bytes; term_char < 0 means none.
    int read(int lid, std::size_t request, int term_char, double deadline_ms, std::string& data, int& reason);
    int docmd(int lid, int command, double deadline_ms);

private:
    template <class Call> int call(double deadline_ms, Call&& rpc);

    __rpc_client* client_ = nullptr;
    int fd_ = -1;
    std::string failure_;
};

// The time a gateway may spend on one operation when the client gives up at
// `deadline_ms`: a little less, so that its answer (an I/O timeout error
// included) still arrives in time.
unsigned vxi11_io_timeout(double deadline_ms);

// Finds the TCP port of an RPC program through the host's portmapper (0 when
// it is not registered).
bool vxi11_portmap_lookup(const net_address& host, unsigned long program, unsigned long version,
                          double deadline_ms, unsigned& port, std::string& error);
