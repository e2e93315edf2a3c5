// The calls go through the rpcgen stubs on a CLIENT that libtirpc builds on a
// socket we connected ourselves (so that connect() has a deadline). Before
// each call the RPC reply timeout and the socket's send timeout are set to
// the time left, so a call never outlasts its deadline; a reply that comes
// after it is skipped by libtirpc's transaction-id check on the next call.
#include "ieee488/vxi11_client.h"

#include "ieee488/vxi11.h"
#include "platform/clock.h"

#include <rpc/pmap_prot.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace {

timeval to_timeval(double ms)
{
    const auto whole = static_cast<long long>(std::ceil(ms));
    return timeval{static_cast<time_t>(whole / 1000), static_cast<suseconds_t>((whole % 1000) * 1000)};
}

// Bounds the next call on `client` by the time left until the deadline
// (also put in `tv`, for a call that passes its own timeout).
bool arm_timeouts(CLIENT* client, int fd, double deadline_ms, timeval& tv)
{
    const double left = deadline_ms - clock_real_ms();
    if (left <= 0)
        return false;
    tv = to_timeval(left);
    clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
}

CLIENT* make_client(int fd, const net_address& peer, unsigned long program, unsigned long version)
{
    netbuf address{};
    address.maxlen = address.len = peer.length;
    address.buf = const_cast<sockaddr_storage*>(&peer.addr);
    return clnt_vc_create(fd, &address, program, version, 0, 0);
}

} // namespace

unsigned vxi11_io_timeout(double deadline_ms)
{
    const double left = deadline_ms - clock_real_ms();
    if (left <= 1)
        return 0;
    return static_cast<unsigned>(left - std::min(left * 0.1, 100.0));
}

bool vxi11_portmap_lookup(const net_address& host, unsigned long program, unsigned long version,
                          double deadline_ms, unsigned& port, std::string& error)
{
    net_address mapper = host;
    net_set_port(mapper, PMAPPORT);
    const int fd = net_connect(mapper, deadline_ms, error);
    if (fd < 0) {
        error = "no portmapper: " + error;
        return false;
    }
    CLIENT* client = make_client(fd, mapper, PMAPPROG, PMAPVERS);
    bool ok = false;
    if (!client) {
        error = "portmapper " + mapper.text() + ": " + clnt_spcreateerror("");
    } else if (timeval tv{}; !arm_timeouts(client, fd, deadline_ms, tv)) {
        error = "portmapper " + mapper.text() + ": no time left";
    } else {
        // A zero timeout would make clnt_call send without waiting for the reply.
        pmap query{program, version, IPPROTO_TCP, 0};
        u_long found = 0;
        const clnt_stat st = clnt_call(client, PMAPPROC_GETPORT, reinterpret_cast<xdrproc_t>(xdr_pmap),
                                       reinterpret_cast<char*>(&query), reinterpret_cast<xdrproc_t>(xdr_u_long),
                                       reinterpret_cast<char*>(&found), tv);
        if (st == RPC_SUCCESS && found <= 65535) {
            port = static_cast<unsigned>(found);
            ok = true;
        } else {
            error = "portmapper " + mapper.text() + ": " + clnt_sperrno(st);
        }
    }
    if (client)
        clnt_destroy(client);
    ::close(fd);
    return ok;
}

bool vxi11_client::connect(const net_address& host, unsigned port, double deadline_ms, std::string& error)
{
    close();
    if (port == 0) {
        if (!vxi11_portmap_lookup(host, DEVICE_CORE, DEVICE_CORE_VERSION, deadline_ms, port, error))
            return false;
        if (port == 0) {
            error = "no VXI-11 service registered with the portmapper of " + host.host;
            return false;
        }
    }
    net_address core = host;
    net_set_port(core, port);
    fd_ = net_connect(core, deadline_ms, error);
    if (fd_ < 0)
        return false;
    client_ = make_client(fd_, core, DEVICE_CORE, DEVICE_CORE_VERSION);
    if (!client_) {
        error = "VXI-11 " + core.text() + ": " + clnt_spcreateerror("");
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

void vxi11_client::close()
{
    if (client_)
        clnt_destroy(client_);
    client_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

template <class Call> int vxi11_client::call(double deadline_ms, Call&& rpc)
{
    if (!client_) {
        failure_ = "not connected";
        return VXI11_BROKEN;
    }
    timeval tv{};
    if (!arm_timeouts(client_, fd_, deadline_ms, tv)) {
        failure_ = "no time left for the call";
        return VXI11_TIMED_OUT;
    }
    // libtirpc writes with write(), not send(MSG_NOSIGNAL): a gateway that
    // reset the connection must not end the station with SIGPIPE.
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const clnt_stat st = rpc(client_);
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (st == RPC_SUCCESS)
        return 0;
    failure_ = clnt_sperrno(st);
    if (st == RPC_TIMEDOUT)
        return VXI11_TIMED_OUT;
    close();
    return VXI11_BROKEN;
}

int vxi11_client::create_link(const std::string& device, double deadline_ms, int& lid, std::size_t& max_recv)
{
    Create_LinkParms p{};
    p.clientId = getpid();
    p.lockDevice = 0;
    p.lock_timeout = vxi11_io_timeout(deadline_ms);
    p.device = const_cast<char*>(device.c_str());
    Create_LinkResp r{};
    const int rc = call(deadline_ms, [&](CLIENT* c) { return create_link_1(&p, &r, c); });
    if (rc != 0)
        return rc;
    lid = r.lid;
    max_recv = r.maxRecvSize;
    return r.error;
}

int vxi11_client::destroy_link(int lid, double deadline_ms)
{
    Device_Error r{};
    const int rc = call(deadline_ms, [&](CLIENT* c) { return destroy_link_1(&lid, &r, c); });
    return rc != 0 ? rc : r.error;
}

int vxi11_client::write(int lid, const char* data, std::size_t length, int flags, double deadline_ms,
                        std::size_t& written)
{
    written = 0;
    Device_WriteParms p{};
    p.lid = lid;
    p.io_timeout = p.lock_timeout = vxi11_io_timeout(deadline_ms);
    p.flags = flags;
    p.data.data_len = static_cast<u_int>(length);
    p.data.data_val = const_cast<char*>(data);
    Device_WriteResp r{};
    const int rc = call(deadline_ms, [&](CLIENT* c) { return device_write_1(&p, &r, c); });
    if (rc != 0)
        return rc;
    written = std::min<std::size_t>(r.size, length);
    return r.error;
}

int vxi11_client::read(int lid, std::size_t request, int term_char, double deadline_ms, std::string& data,
                       int& reason)
{
    data.clear();
    reason = 0;
    Device_ReadParms p{};
    p.lid = lid;
    p.requestSize = static_cast<u_int>(request);
    p.io_timeout = p.lock_timeout = vxi11_io_timeout(deadline_ms);
    p.flags = term_char >= 0 ? VXI11_FLAG_TERMCHRSET : 0;
    p.termChar = static_cast<char>(term_char >= 0 ? term_char : 0);
    Device_ReadResp r{};
    const int rc = call(deadline_ms, [&](CLIENT* c) { return device_read_1(&p, &r, c); });
    if (rc == 0) {
        // A gateway may not send more than was asked for; a longer reply is cut.
        data.assign(r.data.data_val, std::min<std::size_t>(r.data.data_len, request));
        reason = r.reason;
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp), reinterpret_cast<char*>(&r));
    return rc != 0 ? rc : r.error;
}

int vxi11_client::docmd(int lid, int command, double deadline_ms)
{
    Device_DocmdParms p{};
    p.lid = lid;
    p.io_timeout = p.lock_timeout = vxi11_io_timeout(deadline_ms);
    p.cmd = command;
    p.network_order = 1;
    p.datasize = 0;
    Device_DocmdResp r{};
    const int rc = call(deadline_ms, [&](CLIENT* c) { return device_docmd_1(&p, &r, c); });
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_DocmdResp), reinterpret_cast<char*>(&r));
    return rc != 0 ? rc : r.error;
}
