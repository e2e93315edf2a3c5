// The transport reads a call record, decodes the call header with
// xdr_callmsg, checks program and version, hands the rest of the record to
// the session and sends back what the session answered. A record that cannot
// be decoded ends the connection: the stream can no longer be trusted.
#include "benchsrv/rpc_tcp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t RECORD_LIMIT = 1 << 20;

// Record marking (RFC 5531, section 11): one whole record of at most
// `limit` bytes; false at the end of the stream, on an error or an oversize
// record.
bool rpc_read_record(request_reader& in, const tcp_listener& listener, int fd, std::vector<char>& record,
                     std::size_t limit)
{
    record.clear();
    for (;;) {
        uint32_t mark = 0;
        if (!in.read_exact(&mark, sizeof mark))
            return false;
        mark = ntohl(mark);
        const std::size_t length = mark & 0x7fffffffu;
        if (record.size() + length > limit) {
            listener.say(fd, "a record over " + std::to_string(limit) + " bytes: connection closed");
            return false;
        }
        const std::size_t at = record.size();
        record.resize(at + length);
        if (length > 0 && !in.read_exact(record.data() + at, length))
            return false;
        if (mark & 0x80000000u)
            return true;
    }
}

// Sends a record that rpc_encode_reply() has marked.
bool rpc_write_record(int fd, const std::vector<char>& out)
{
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The reply as one record, its mark in front; empty when it cannot be encoded.
std::vector<char> rpc_encode_reply(uint32_t xid, const rpc_reply& reply, unsigned long low, unsigned long high)
{
    rpc_msg msg{};
    msg.rm_xid = xid;
    msg.rm_direction = REPLY;
    msg.rm_reply.rp_stat = MSG_ACCEPTED;
    msg.acpted_rply.ar_verf = _null_auth;
    msg.acpted_rply.ar_stat = reply.status;
    if (reply.status == SUCCESS) {
        msg.acpted_rply.ar_results.where = static_cast<char*>(reply.value);
        msg.acpted_rply.ar_results.proc = reply.proc;
    } else if (reply.status == PROG_MISMATCH) {
        msg.acpted_rply.ar_vers.low = low;
        msg.acpted_rply.ar_vers.high = high;
    }
    std::size_t size = 64;
    if (reply.status == SUCCESS)
        size += xdr_sizeof(reply.proc, reply.value);
    uint32_t mark = 0;
    std::vector<char> out(sizeof mark + size);
    XDR xdr;
    xdrmem_create(&xdr, out.data() + sizeof mark, static_cast<u_int>(size), XDR_ENCODE);
    if (!xdr_replymsg(&xdr, &msg)) {
        out.clear();
    } else {
        const u_int length = xdr_getpos(&xdr);
        mark = htonl(0x80000000u | length);
        std::memcpy(out.data(), &mark, sizeof mark);
        out.resize(sizeof mark + length);
    }
    xdr_destroy(&xdr);
    return out;
}

} // namespace

void rpc_reply::result(xdrproc_t p, void* v)
{
    proc = p;
    value = v;
    status = SUCCESS;
}

void rpc_reply::error(accept_stat s)
{
    proc = nullptr;
    value = nullptr;
    status = s;
}

rpc_tcp_server::rpc_tcp_server(unsigned long program, unsigned long version, session_factory make_session)
    : program_(program), version_(version), make_session_(std::move(make_session))
{
}

void rpc_tcp_server::start()
{
    listener_.start([this](int fd) { serve(fd); });
}

void rpc_tcp_server::serve(int fd)
{
    auto session = make_session_(fd);
    request_reader in(listener_, fd);
    std::vector<char> record;
    char cred[MAX_AUTH_BYTES], verf[MAX_AUTH_BYTES];
    while (rpc_read_record(in, listener_, fd, record, RECORD_LIMIT)) {
        XDR xdr;
        xdrmem_create(&xdr, record.data(), static_cast<u_int>(record.size()), XDR_DECODE);
        rpc_msg call{};
        call.rm_call.cb_cred.oa_base = cred;
        call.rm_call.cb_verf.oa_base = verf;
        if (!xdr_callmsg(&xdr, &call) || call.rm_direction != CALL) {
            xdr_destroy(&xdr);
            listener_.say(fd, "a record that is no RPC call: connection closed");
            break;
        }
        rpc_reply reply;
        if (call.rm_call.cb_prog != program_)
            reply.error(PROG_UNAVAIL);
        else if (call.rm_call.cb_vers != version_)
            reply.error(PROG_MISMATCH);
        else
            session->call(call.rm_call.cb_proc, &xdr, reply);
        xdr_destroy(&xdr);
        const auto out = rpc_encode_reply(call.rm_xid, reply, version_, version_);
        if (out.empty() || !rpc_write_record(fd, out))
            break;
    }
}
