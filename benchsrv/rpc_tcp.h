// ONC RPC over TCP for the bench server: record marking, call headers and
// replies encoded with libtirpc's XDR, one thread per connection. What the
// calls mean is left to a session object per connection, so that a call
// blocked on one link never holds up another connection.
#pragma once

#include "benchsrv/tcp_listener.h"

#include <rpc/rpc.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The answer to one call: a result encoded by `proc`, or an RPC error. The
// session owns the result and keeps it until its next call.
class rpc_reply {
public:
    void result(xdrproc_t proc, void* value);
    void error(accept_stat status);

    // Filled by result()/error(); read by the transport.
    xdrproc_t proc = nullptr;
    void* value = nullptr;
    accept_stat status = SYSTEM_ERR;
};

class rpc_session {
public:
    virtual ~rpc_session() = default;
    // Decodes the call's arguments from `args` and answers through `reply`.
    virtual void call(unsigned long proc, XDR* args, rpc_reply& reply) = 0;
};

class rpc_tcp_server {
public:
    // A session for the connection on socket `fd`.
    using session_factory = std::function<std::unique_ptr<rpc_session>(int fd)>;

    rpc_tcp_server(unsigned long program, unsigned long version, session_factory make_session);

    void configure(const std::string& name, const server_limits& limits) { listener_.configure(name, limits); }
    bool listen(const std::string& host, unsigned port, std::string& error)
    {
        return listener_.listen(host, port, error);
    }
    unsigned port() const { return listener_.port(); }
    std::size_t connections() { return listener_.connections(); }
    void start();
    void stop() { listener_.stop(); }

private:
    void serve(int fd);

    unsigned long program_, version_;
    session_factory make_session_;
    tcp_listener listener_;
};
