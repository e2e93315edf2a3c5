// One client connection to a VXI-11 gateway's core channel and the calls the
// vxi11 board makes over it. XDR comes from libtirpc and the routines rpcgen
// makes of vxi11.x; the RPC calls themselves are made here, on a socket of
// our own, every byte through the board's transfer (platform/transfer.h), so
// that every call (connect, send and the whole reply) ends at its deadline
// or a stop, whatever the gateway sends: libtirpc's own client waits its
// timeout for each read() instead, so a gateway that trickles bytes, endless
// fragments or other calls' replies keeps a call going.
#pragma once

#include "ieee488/vxi11_codes.h"
#include "platform/net_socket.h"
#include "platform/transfer.h"

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Results of a call: >= 0 is the gateway's VXI-11 error code (0 none), the
// negative values are failures of the connection itself.
constexpr int VXI11_TIMED_OUT = -1; // no whole reply before the transfer ended (the connection stays)
constexpr int VXI11_BROKEN = -2;    // connection lost or garbled; it has been closed

// ONC RPC calls over one connected TCP socket, in records of fragments. A
// reply to another call (one that came after its deadline) is skipped, and
// what a deadline cut short stays buffered, so the stream stays in step for
// the next call.
class rpc_stream {
public:
    explicit rpc_stream(int fd = -1);
    void reset(int fd); // a new connection (-1: none); the stream does not close it

    // Sends one call and waits for its reply, decoded into `results`:
    // 0, VXI11_TIMED_OUT or VXI11_BROKEN (the caller closes), with `failure`.
    template <class Args, class Results>
    int call(unsigned long program, unsigned long version, unsigned long procedure,
             bool_t (*encode)(XDR*, Args*), Args* args, bool_t (*decode)(XDR*, Results*), Results* results,
             transfer& t, std::string& failure)
    {
        return call_xdr(program, version, procedure, reinterpret_cast<xdrproc_t>(encode), args,
                        reinterpret_cast<xdrproc_t>(decode), results, t, failure);
    }

private:
    int call_xdr(unsigned long program, unsigned long version, unsigned long procedure, xdrproc_t encode,
                 void* args, xdrproc_t decode, void* results, transfer& t, std::string& failure);
    int await_reply(transfer& t, std::string& failure);

    int fd_ = -1;
    uint32_t xid_ = 0;
    std::vector<char> out_;
    char in_[4096];
    std::size_t in_at_ = 0, in_end_ = 0; // bytes read but not yet taken
    bool in_record_ = false;             // inside a record (a fragment header was read)
    bool last_fragment_ = false;
    std::size_t fragment_left_ = 0;
    bool skipping_ = false; // the record is another call's reply
    std::string record_;    // the reply record so far
};

class vxi11_client {
public:
    vxi11_client() = default;
    vxi11_client(const vxi11_client&) = delete;
    vxi11_client& operator=(const vxi11_client&) = delete;
    ~vxi11_client() { close(); }

    // Connects to the core channel: on `port`, or with port 0 on the port the
    // host's portmapper (port 111) gives for the core program.
    bool connect(const net_address& host, unsigned port, transfer& t, std::string& error);
    bool connected() const { return fd_ >= 0; }
    void close();

    // What went wrong in the last call that returned a negative result.
    const std::string& failure() const { return failure_; }

    int create_link(const std::string& device, transfer& t, int& lid, std::size_t& max_recv);
    int destroy_link(int lid, transfer& t);
    // One device_write; `written` gets the count the gateway took.
    int write(int lid, const char* data, std::size_t length, int flags, transfer& t, std::size_t& written);
    // One device_read of at most `request` bytes; term_char < 0 means none.
    int read(int lid, std::size_t request, int term_char, transfer& t, std::string& data, int& reason);
    int device_clear(int lid, transfer& t);
    int docmd(int lid, int command, transfer& t);

private:
    template <class Args, class Results>
    int call(unsigned long procedure, bool_t (*encode)(XDR*, Args*), Args* args, bool_t (*decode)(XDR*, Results*),
             Results* results, transfer& t);

    int fd_ = -1;
    rpc_stream stream_;
    std::string failure_;
};

// The time a gateway may spend on one operation when the client gives up at
// the end of `t`: a little less, so that its answer (an I/O timeout error
// included) still arrives in time.
unsigned vxi11_io_timeout(const transfer& t);

// Finds the TCP port of an RPC program through the host's portmapper (0 when
// it is not registered).
bool vxi11_portmap_lookup(const net_address& host, unsigned long program, unsigned long version, transfer& t,
                          unsigned& port, std::string& error);
