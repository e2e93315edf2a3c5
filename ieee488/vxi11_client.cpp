// The RPC layer is ours; libtirpc only encodes and decodes. A call is one
// record in one send (fragment header and message built in one buffer);
// replies are read through the call's transfer and taken apart fragment by
// fragment as they come, so neither a slow nor an endless reply, nor a flood
// of other calls' replies, can hold a call past its deadline or a stop.
// Sockets get send(MSG_NOSIGNAL), so a gateway that reset the connection is
// an error, not SIGPIPE.
#include "ieee488/vxi11_client.h"

#include "ieee488/vxi11.h"
#include "platform/clock.h"

#include <arpa/inet.h>
#include <rpc/pmap_prot.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The top bit of a fragment's 4-byte mark says that the record ends with it; the other 31 bits are
// the fragment's length. A call of 56 bytes goes out under the mark 0x80000038.
constexpr uint32_t LAST_FRAGMENT = 0x80000000u;
// A call's header: xid, direction, RPC version, program, version, procedure,
// and empty credentials and verifier.
constexpr std::size_t CALL_HEADER = 40;
// The longest reply taken: a device_read of the board's largest request with
// room to spare; a longer one is garbage.
constexpr std::size_t MAX_REPLY = 64 * 1024;

// The xid is the first word of a record, in network byte order. The record must hold at least 4
// bytes; both callers check that first.
uint32_t xid_of(const std::string& record)
{
    uint32_t xid = 0;
    std::memcpy(&xid, record.data(), sizeof xid);
    return ntohl(xid);
}

} // namespace

rpc_stream::rpc_stream(int fd) { reset(fd); }

// Ties the stream to a new connection and forgets all input of the old one, since half a record
// left over would be taken for the start of the new stream. The descriptor stays the caller's to
// close; -1 stands for none.
void rpc_stream::reset(int fd)
{
    fd_ = fd;
    // Any start will do; a gateway only needs the ids of one connection to differ.
    xid_ = static_cast<uint32_t>(getpid()) << 16 ^ static_cast<uint32_t>(std::fmod(clock_real_ms() * 1000, 4e9));
    in_at_ = in_end_ = 0;
    in_record_ = last_fragment_ = skipping_ = false;
    fragment_left_ = 0;
    record_.clear();
}

// Makes one call and waits for its reply. It returns 0 with results filled in, VXI11_TIMED_OUT
// when the transfer ended first, or VXI11_BROKEN when the connection or the reply is of no use;
// failure then says why.
int rpc_stream::call_xdr(unsigned long program, unsigned long version, unsigned long procedure, xdrproc_t encode,
                         void* args, xdrproc_t decode, void* results, transfer& t, std::string& failure)
{
    rpc_msg call{};
    // A new id for each call, so a late reply to a call that was given up is recognised and
    // skipped.
    call.rm_xid = ++xid_;
    call.rm_direction = CALL;
    call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    call.rm_call.cb_prog = program;
    call.rm_call.cb_vers = version;
    call.rm_call.cb_proc = procedure;
    call.rm_call.cb_cred = call.rm_call.cb_verf = opaque_auth{AUTH_NONE, nullptr, 0};
    // Room for the fragment mark, the fixed header and the encoded arguments. The message is
    // encoded after the first 4 bytes, and the mark is filled in once its length is known.
    out_.resize(sizeof(uint32_t) + CALL_HEADER + xdr_sizeof(encode, args));
    XDR x;
    xdrmem_create(&x, out_.data() + sizeof(uint32_t), static_cast<u_int>(out_.size() - sizeof(uint32_t)), XDR_ENCODE);
    if (!xdr_callmsg(&x, &call) || !encode(&x, args)) {
        failure = "cannot encode the call";
        return VXI11_BROKEN;
    }
    const uint32_t length = xdr_getpos(&x);
    const uint32_t mark = htonl(LAST_FRAGMENT | length);
    std::memcpy(out_.data(), &mark, sizeof mark);
    // If the transfer is still running, the failure lies with the connection; otherwise its
    // deadline passed or it was ended.
    if (!t.write_all(fd_, out_.data(), sizeof mark + length, failure))
        return t.ended() == transfer::end::running ? VXI11_BROKEN : VXI11_TIMED_OUT;

    const int rc = await_reply(t, failure);
    if (rc != 0)
        return rc;
    rpc_msg reply{};
    char verifier[MAX_AUTH_BYTES];
    // Gives the decoder a buffer for the verifier, so it need not allocate one that would have to
    // be freed.
    reply.acpted_rply.ar_verf = opaque_auth{AUTH_NONE, verifier, 0};
    reply.acpted_rply.ar_results.where = static_cast<caddr_t>(results);
    reply.acpted_rply.ar_results.proc = decode;
    xdrmem_create(&x, record_.data(), static_cast<u_int>(record_.size()), XDR_DECODE);
    const bool decoded = xdr_replymsg(&x, &reply);
    // The decoded results hold copies, so the record can go. It must be empty before the next
    // reply is gathered.
    record_.clear();
    if (!decoded) {
        failure = clnt_sperrno(RPC_CANTDECODERES);
        return VXI11_BROKEN;
    }
    rpc_err error{};
    // Folds the forms of refusal, a denied call as well as an accepted one that failed, into a
    // single status.
    _seterr_reply(&reply, &error);
    if (error.re_status != RPC_SUCCESS) {
        failure = clnt_sperrno(error.re_status);
        return VXI11_BROKEN;
    }
    return 0;
}

// Reads until the reply to the last call is whole in record_.
int rpc_stream::await_reply(transfer& t, std::string& failure)
{
    bool others = false; // replies to other calls came
    for (;;) {
        // The second half lets a record that ends exactly with the buffered bytes be finished at
        // once; without it the loop would wait for input that may never come.
        while (in_at_ < in_end_ || (in_record_ && fragment_left_ == 0 && last_fragment_)) {
            if (in_record_ && fragment_left_ == 0 && last_fragment_) {
                in_record_ = false;
                // A record too short to hold an xid cannot be ours and is passed over like a reply
                // to another call.
                const bool ours = !skipping_ && record_.size() >= sizeof(uint32_t) && xid_of(record_) == xid_;
                skipping_ = false;
                if (ours)
                    return 0;
                others = true;
                record_.clear();
                continue;
            }
            // Between fragments a new mark is due. If the last fragment was not the final one,
            // record_ is kept and the next fragment is added to it.
            if (!in_record_ || fragment_left_ == 0) {
                uint32_t mark = 0;
                // The mark itself may be split over two reads; its first bytes stay in the buffer
                // until the rest arrives.
                if (in_end_ - in_at_ < sizeof mark)
                    break;
                std::memcpy(&mark, in_ + in_at_, sizeof mark);
                in_at_ += sizeof mark;
                mark = ntohl(mark);
                in_record_ = true;
                last_fragment_ = (mark & LAST_FRAGMENT) != 0;
                fragment_left_ = mark & ~LAST_FRAGMENT;
                continue;
            }
            const std::size_t n = std::min(fragment_left_, in_end_ - in_at_);
            if (!skipping_)
                record_.append(in_ + in_at_, n);
            in_at_ += n;
            fragment_left_ -= n;
            // Checked as soon as 4 bytes are there, so the rest of another call's reply is read
            // past and not stored.
            if (!skipping_ && record_.size() >= sizeof(uint32_t) && xid_of(record_) != xid_) {
                skipping_ = true;
                record_.clear();
            }
            // The limit holds for all fragments together, so many small ones cannot get round it.
            // Exactly MAX_REPLY bytes are still taken.
            if (record_.size() > MAX_REPLY) {
                failure = "a reply longer than " + std::to_string(MAX_REPLY) + " bytes";
                return VXI11_BROKEN;
            }
        }
        // At most 3 bytes of a split mark are left here. Moving them to the front gives the next
        // read the rest of the buffer.
        std::memmove(in_, in_ + in_at_, in_end_ - in_at_);
        in_end_ -= in_at_;
        in_at_ = 0;
        std::string error;
        const long n = t.read_some(fd_, in_ + in_end_, sizeof in_ - in_end_, error);
        if (n < 0) {
            failure = error;
            return VXI11_BROKEN;
        }
        if (n == 0) {
            // Tells apart a reply that began but broke off, a stream with only other calls'
            // replies, and plain silence.
            failure = in_record_ && !skipping_ ? "the reply did not end"
                      : others                 ? "replies to other calls only"
                                               : clnt_sperrno(RPC_TIMEDOUT);
            // A passed deadline is already covered by the text; any other end, such as a stop,
            // adds its own reason.
            if (t.ended() != transfer::end::timed_out)
                failure += ", " + t.why();
            return VXI11_TIMED_OUT;
        }
        in_end_ += static_cast<std::size_t>(n);
    }
}

// The time, in ms, that the gateway may spend on a call: a tenth less than what is left, but at
// most 100 ms less, so its own timeout can be reported before ours ends the call. 10000 left gives
// 9900, 500 gives 450, and 1 or less gives 0.
unsigned vxi11_io_timeout(const transfer& t)
{
    const double left = t.deadline_ms() - clock_real_ms();
    if (left <= 1)
        return 0;
    return static_cast<unsigned>(left - std::min(left * 0.1, 100.0));
}

// Asks the host's portmapper over a connection of its own, closed again whatever the outcome. A
// port of 0 counts as success here and means that the program is not registered; the caller has to
// check for it.
bool vxi11_portmap_lookup(const net_address& host, unsigned long program, unsigned long version, transfer& t,
                          unsigned& port, std::string& error)
{
    net_address mapper = host;
    net_set_port(mapper, PMAPPORT);
    const int fd = t.connect(mapper, error);
    if (fd < 0) {
        error = "no portmapper: " + error;
        return false;
    }
    rpc_stream stream(fd);
    pmap query{program, version, IPPROTO_TCP, 0};
    u_long found = 0;
    std::string failure;
    const int rc = stream.call(PMAPPROG, PMAPVERS, PMAPPROC_GETPORT, xdr_pmap, &query, xdr_u_long, &found, t,
                               failure);
    ::close(fd);
    if (rc != 0) {
        error = "portmapper " + mapper.text() + ": " + failure;
        return false;
    }
    // The reply's number is wider than a port, so it is checked before it is narrowed.
    if (found > 65535) {
        error = "portmapper " + mapper.text() + ": port " + std::to_string(found) + " out of range";
        return false;
    }
    port = static_cast<unsigned>(found);
    return true;
}

// Any earlier connection is closed first. A port of 0 asks the portmapper, and the lookup and the
// connect share the one transfer and so its deadline.
bool vxi11_client::connect(const net_address& host, unsigned port, transfer& t, std::string& error)
{
    close();
    if (port == 0) {
        if (!vxi11_portmap_lookup(host, DEVICE_CORE, DEVICE_CORE_VERSION, t, port, error))
            return false;
        if (port == 0) {
            error = "no VXI-11 service registered with the portmapper of " + host.host;
            return false;
        }
    }
    net_address core = host;
    net_set_port(core, port);
    fd_ = t.connect(core, error);
    // Done even when the connect failed: the stream then holds -1 and no old input.
    stream_.reset(fd_);
    return fd_ >= 0;
}

// May be called again or without a connection. It sends no destroy_link, so a link that should end
// in good order needs that call first.
void vxi11_client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    stream_.reset(-1);
}

// The template ties each encoder and decoder to the type of its structure, so a mismatched pair
// does not compile.
template <class Args, class Results>
int vxi11_client::call(unsigned long procedure, bool_t (*encode)(XDR*, Args*), Args* args,
                       bool_t (*decode)(XDR*, Results*), Results* results, transfer& t)
{
    if (fd_ < 0) {
        failure_ = "not connected";
        return VXI11_BROKEN;
    }
    // Nothing is sent once the transfer is over, as no time would be left to read the reply.
    if (t.over()) {
        failure_ = "no call made: " + t.why();
        return VXI11_TIMED_OUT;
    }
    const int rc = stream_.call(DEVICE_CORE, DEVICE_CORE_VERSION, procedure, encode, args, decode, results, t, failure_);
    // After a broken call the place in the stream is unknown, so the connection goes and later
    // calls fail until the next connect. After a timeout it stays open, and the late reply is
    // skipped by its xid.
    if (rc == VXI11_BROKEN)
        close();
    return rc;
}

// A result other than 0 is either the call's own failure or the gateway's error code. In the first
// case lid and max_recv are left as they were.
int vxi11_client::create_link(const std::string& device, transfer& t, int& lid, std::size_t& max_recv)
{
    Create_LinkParms p{};
    p.clientId = getpid();
    p.lockDevice = 0;
    p.lock_timeout = vxi11_io_timeout(t);
    // The cast only suits the structure's type; encoding reads the string and does not change it.
    p.device = const_cast<char*>(device.c_str());
    Create_LinkResp r{};
    const int rc = call(CREATE_LINK, xdr_Create_LinkParms, &p, xdr_Create_LinkResp, &r, t);
    if (rc != 0)
        return rc;
    lid = r.lid;
    max_recv = r.maxRecvSize;
    return r.error;
}

int vxi11_client::destroy_link(int lid, transfer& t)
{
    Device_Error r{};
    Device_Link link = lid;
    const int rc = call(DESTROY_LINK, xdr_Device_Link, &link, xdr_Device_Error, &r, t);
    return rc != 0 ? rc : r.error;
}

int vxi11_client::write(int lid, const char* data, std::size_t length, int flags, transfer& t,
                        std::size_t& written)
{
    written = 0;
    Device_WriteParms p{};
    p.lid = lid;
    p.io_timeout = p.lock_timeout = vxi11_io_timeout(t);
    p.flags = flags;
    p.data.data_len = static_cast<u_int>(length);
    p.data.data_val = const_cast<char*>(data);
    Device_WriteResp r{};
    const int rc = call(DEVICE_WRITE, xdr_Device_WriteParms, &p, xdr_Device_WriteResp, &r, t);
    if (rc != 0)
        return rc;
    // The gateway's count is held to what was sent. It may be smaller, and the caller then has to
    // send the rest.
    written = std::min<std::size_t>(r.size, length);
    return r.error;
}

// A negative term_char reads without a termination character. Bytes that come along with a gateway
// error are still handed over, so part of a reply before a timeout is not lost.
int vxi11_client::read(int lid, std::size_t request, int term_char, transfer& t, std::string& data, int& reason)
{
    data.clear();
    reason = 0;
    Device_ReadParms p{};
    p.lid = lid;
    p.requestSize = static_cast<u_int>(request);
    p.io_timeout = p.lock_timeout = vxi11_io_timeout(t);
    p.flags = term_char >= 0 ? VXI11_FLAG_TERMCHRSET : 0;
    p.termChar = static_cast<char>(term_char >= 0 ? term_char : 0);
    Device_ReadResp r{};
    const int rc = call(DEVICE_READ, xdr_Device_ReadParms, &p, xdr_Device_ReadResp, &r, t);
    if (rc == 0) {
        // A gateway may not send more than was asked for; a longer reply is cut.
        data.assign(r.data.data_val, std::min<std::size_t>(r.data.data_len, request));
        reason = r.reason;
    }
    // The decoder allocated the reply's data, so it is freed once copied. After a failed call r
    // may still be all zero, and freeing it then does nothing.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp), reinterpret_cast<char*>(&r));
    return rc != 0 ? rc : r.error;
}

int vxi11_client::device_clear(int lid, transfer& t)
{
    Device_GenericParms p{};
    p.lid = lid;
    p.flags = 0;
    p.io_timeout = p.lock_timeout = vxi11_io_timeout(t);
    Device_Error r{};
    const int rc = call(DEVICE_CLEAR, xdr_Device_GenericParms, &p, xdr_Device_Error, &r, t);
    return rc != 0 ? rc : r.error;
}

// Sends a command without data. Data in the response is not looked at, but it still has to be
// freed.
int vxi11_client::docmd(int lid, int command, transfer& t)
{
    Device_DocmdParms p{};
    p.lid = lid;
    p.io_timeout = p.lock_timeout = vxi11_io_timeout(t);
    p.cmd = command;
    p.network_order = 1;
    p.datasize = 0;
    Device_DocmdResp r{};
    const int rc = call(DEVICE_DOCMD, xdr_Device_DocmdParms, &p, xdr_Device_DocmdResp, &r, t);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_DocmdResp), reinterpret_cast<char*>(&r));
    return rc != 0 ? rc : r.error;
}
