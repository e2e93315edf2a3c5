// Each connection's session keeps its links (link number -> bus address, at
// most VXI11_MAX_LINKS) and the results of its last call, which the
// transport encodes after the call returns. Device locks are shared: a link
// that another link has locked out gets error 11, or waits up to its
// lock_timeout when it asked to wait. A lock goes with its link, and every
// link with its connection, so a client that vanished locks nobody out once
// its connection has ended. Every wait ends when its client hangs up, and
// at the server's wait limit whatever the client's timeout.
#include "benchsrv/vxi11_server.h"

#include "ieee488/vxi11.h"
#include "ieee488/vxi11_codes.h"
#include "platform/clock.h"
#include "platform/net_socket.h"

#include <netdb.h>
#include <strings.h>
#include <rpc/pmap_clnt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace {

// Upper bound for one read, whatever size the client asks for.
constexpr std::size_t READ_LIMIT = VXI11_DATA_MAX;

// Stands in for a bus address in the link table. Real addresses run from 0 to 30, so neither this
// nor GATEWAY can be mistaken for one.
constexpr int INTERFACE = -1;
constexpr int GATEWAY = -2; // a session of the gateway, not of one instrument

// The numeric form of a socket address, as getnameinfo gives it.
std::string numeric_host(const sockaddr* address, socklen_t length)
{
    // An empty result means the address could not be converted. The text serves as the key of the
    // instrument table both when it is filled and when it is searched, so both sides must use this
    // one function to match.
    char host[NI_MAXHOST];
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "";
    return host;
}

// Zeroes the value first because XDR decoders allocate memory for strings and byte arrays only
// where the pointer is null; leftover bytes would be taken for a buffer to write into.
template <class T> bool decode(XDR* xdr, bool_t (*proc)(XDR*, T*), T& value)
{
    value = T{};
    return proc(xdr, &value);
}

// Gives back what decoding allocated. Needed only for parameters that carry a string or bytes, and
// only once their last use is over.
template <class T> void release(bool_t (*proc)(XDR*, T*), T& value)
{
    xdr_free(reinterpret_cast<xdrproc_t>(proc), reinterpret_cast<char*>(&value));
}

// Hands over a pointer, not a copy, and the encoding happens later. The value must therefore be a
// member of the session; a local variable would be gone by then.
template <class T> void answer(rpc_reply& reply, bool_t (*proc)(XDR*, T*), T& value)
{
    reply.result(reinterpret_cast<xdrproc_t>(proc), &value);
}

// Serves one connection. Its links are its own, while link numbers come from a counter shared by
// all sessions; the shared lock table maps a bus address to a link number and depends on those
// numbers being distinct across connections.
class session : public rpc_session {
public:
    // `instrument`: the bus address whose inst0 this session serves, or GATEWAY.
    session(gpib_peer& peer, vxi11_server::shared_state& shared, int fd, double wait_limit_ms, int instrument)
        : peer_(peer), shared_(shared), fd_(fd), wait_limit_ms_(wait_limit_ms), instrument_(instrument)
    {
    }
    // Runs when the connection is over and releases every lock its links still hold. Without this,
    // a client that vanished would keep its device locked for everybody else.
    ~session() override
    {
        std::lock_guard lock(shared_.mutex);
        for (auto& [lid, address] : links_)
            drop_lock(lid);
    }

    // Failures are reported on two levels: arguments that do not decode and unknown procedures are
    // RPC errors, whereas device trouble travels as an error number inside an ordinary result.
    void call(unsigned long proc, XDR* args, rpc_reply& reply) override
    {
        switch (proc) {
        case 0:
            // The null procedure: a ping that standard clients send.
            reply.result(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
            return;
        case CREATE_LINK:
            return on_create_link(args, reply);
        case DEVICE_WRITE:
            return on_write(args, reply);
        case DEVICE_READ:
            return on_read(args, reply);
        case DEVICE_READSTB:
        case DEVICE_TRIGGER:
            return generic(args, reply, [](int) { return VXI11_ERR_NOT_SUPPORTED; });
        case DEVICE_CLEAR:
            return generic(args, reply, [this](int address) {
                // A clear on the interface link does nothing and still succeeds, as there is no
                // single instrument to address.
                if (address != INTERFACE)
                    peer_.clear(address);
                return VXI11_ERR_NONE;
            });
        case DEVICE_REMOTE:
        case DEVICE_LOCAL:
            // Accepted without any bus action, but the link and lock checks in generic still
            // apply, so a bad link is reported.
            return generic(args, reply, [](int) { return VXI11_ERR_NONE; });
        case DEVICE_LOCK:
            return on_lock(args, reply);
        case DEVICE_UNLOCK:
            return on_link_only(args, reply, [this](int lid) { return unlock(lid); });
        case DEVICE_ENABLE_SRQ:
            return on_enable_srq(args, reply);
        case DEVICE_DOCMD:
            return on_docmd(args, reply);
        case DESTROY_LINK:
            return on_link_only(args, reply, [this](int lid) { return destroy(lid); });
        case CREATE_INTR_CHAN: {
            Device_RemoteFunc p;
            if (!decode(args, xdr_Device_RemoteFunc, p))
                return reply.error(GARBAGE_ARGS);
            error_.error = VXI11_ERR_NOT_SUPPORTED;
            return answer(reply, xdr_Device_Error, error_);
        }
        case DESTROY_INTR_CHAN:
            // Channel creation is always refused above, so there is never one to destroy, and the
            // arguments need not be looked at.
            error_.error = VXI11_ERR_NO_CHANNEL;
            return answer(reply, xdr_Device_Error, error_);
        default:
            reply.error(PROC_UNAVAIL);
        }
    }

private:
    void on_create_link(XDR* args, rpc_reply& reply)
    {
        Create_LinkParms p;
        if (!decode(args, xdr_Create_LinkParms, p))
            return reply.error(GARBAGE_ARGS);
        created_ = Create_LinkResp{};
        int address = 0, error = 0;
        // A missing name is treated as an empty one, which both kinds of session refuse. The name
        // is checked before the limit, so a bad name gets its own error even when the connection
        // has no room left.
        if (!device_address(p.device ? p.device : "", address, error)) {
            created_.error = error;
        } else if (links_.size() >= VXI11_MAX_LINKS) {
            created_.error = VXI11_ERR_OUT_OF_RESOURCES;
        } else {
            // The counter and the lock table are shared by all sessions, so the number is taken
            // and the lock claimed under one hold of the mutex; no other link can slip in between
            // the look-up and the claim.
            std::lock_guard lock(shared_.mutex);
            const int lid = shared_.next_link++;
            links_[lid] = address;
            created_.lid = lid;
            created_.maxRecvSize = VXI11_MAX_RECV;
            if (p.lockDevice && address != INTERFACE) {
                const auto held = shared_.lock_owner.find(address);
                if (held != shared_.lock_owner.end() && held->second != lid) {
                    // The link already entered is taken out again and the response reset, so that
                    // the client gets neither a link number nor a receive size along with the
                    // error.
                    links_.erase(lid);
                    created_ = Create_LinkResp{};
                    created_.error = VXI11_ERR_LOCKED;
                } else {
                    shared_.lock_owner[address] = lid;
                }
            }
        }
        // The device name belongs to the decoded parameters, so it is freed only here, after its
        // last use; the response does not refer to it.
        release(xdr_Create_LinkParms, p);
        answer(reply, xdr_Create_LinkResp, created_);
    }

    void on_write(XDR* args, rpc_reply& reply)
    {
        Device_WriteParms p;
        if (!decode(args, xdr_Device_WriteParms, p))
            return reply.error(GARBAGE_ARGS);
        written_ = Device_WriteResp{};
        int address = 0;
        // The link and the lock are checked before anything reaches the bus. On any error the size
        // stays 0 from the reset above.
        written_.error = access(p.lid, p.flags, p.lock_timeout, address);
        if (written_.error == VXI11_ERR_NONE) {
            if (address == INTERFACE) {
                written_.error = VXI11_ERR_NOT_SUPPORTED;
            } else if (peer_.write(address, std::string(p.data.data_val, p.data.data_len), p.flags & VXI11_FLAG_END)) {
                written_.size = p.data.data_len;
            } else {
                written_.error = VXI11_ERR_IO;
            }
        }
        release(xdr_Device_WriteParms, p);
        answer(reply, xdr_Device_WriteResp, written_);
    }

    void on_read(XDR* args, rpc_reply& reply)
    {
        Device_ReadParms p;
        if (!decode(args, xdr_Device_ReadParms, p))
            return reply.error(GARBAGE_ARGS);
        read_ = Device_ReadResp{};
        read_data_.clear();
        int address = 0;
        read_.error = access(p.lid, p.flags, p.lock_timeout, address);
        if (read_.error == VXI11_ERR_NONE && address == INTERFACE)
            read_.error = VXI11_ERR_NOT_SUPPORTED;
        if (read_.error == VXI11_ERR_NONE) {
            // A request for 0 bytes becomes 1 and an oversized one is cut to the limit, so the
            // REQCNT comparison below never matches an empty result.
            const std::size_t request = std::min<std::size_t>(std::max<u_int>(p.requestSize, 1), READ_LIMIT);
            // -1 means no termination character. The cast to unsigned char keeps a character such
            // as 0xFF at 255; as a signed char it would become -1 and switch the check off.
            const int term = (p.flags & VXI11_FLAG_TERMCHRSET) ? static_cast<unsigned char>(p.termChar) : -1;
            bool end = false;
            // The client's socket goes along so that the wait can end when the client hangs up,
            // and the deadline already includes the server's own limit.
            const bool in_time = peer_.read_for_client(fd_, address, request, term, deadline(p.io_timeout), read_data_,
                                                       end) == gpib_peer::read_end::complete;
            // The reasons are worked out independently and add up. "2.5\r\n" with an end, read
            // with a request of 80 and '\n', gives END and CHR; with a request of 5 it would give
            // REQCNT as well.
            if (end)
                read_.reason |= VXI11_REASON_END;
            if (term >= 0 && !read_data_.empty() && static_cast<unsigned char>(read_data_.back()) == term)
                read_.reason |= VXI11_REASON_CHR;
            if (read_data_.size() == request)
                read_.reason |= VXI11_REASON_REQCNT;
            // Running out of time is an error only if no reason to stop was met. Bytes that
            // arrived before the timeout are still returned beside the error.
            if (!in_time && read_.reason == 0)
                read_.error = VXI11_ERR_IO_TIMEOUT;
        }
        read_.data.data_len = static_cast<u_int>(read_data_.size());
        // The response points into read_data_, which as a member outlives this call. It must stay
        // unchanged until the answer is encoded and must not go through release, since XDR did not
        // allocate it.
        read_.data.data_val = read_data_.data();
        answer(reply, xdr_Device_ReadResp, read_);
    }

    // Common path of calls that need nothing but a link's bus address: `op` gets that address and
    // returns the error to report, and runs only if the link is valid and no other link's lock
    // stands in the way.
    template <class Op> void generic(XDR* args, rpc_reply& reply, Op op)
    {
        Device_GenericParms p;
        if (!decode(args, xdr_Device_GenericParms, p))
            return reply.error(GARBAGE_ARGS);
        int address = 0;
        error_.error = access(p.lid, p.flags, p.lock_timeout, address);
        if (error_.error == VXI11_ERR_NONE)
            error_.error = op(address);
        answer(reply, xdr_Device_Error, error_);
    }

    // For unlock and destroy, which bypass access on purpose: a link can be destroyed even while
    // another link has its device locked. `op` gets the link number, not the bus address, and
    // takes the mutex itself.
    template <class Op> void on_link_only(XDR* args, rpc_reply& reply, Op op)
    {
        Device_Link lid;
        if (!decode(args, xdr_Device_Link, lid))
            return reply.error(GARBAGE_ARGS);
        error_.error = op(lid);
        answer(reply, xdr_Device_Error, error_);
    }

    void on_lock(XDR* args, rpc_reply& reply)
    {
        Device_LockParms p;
        if (!decode(args, xdr_Device_LockParms, p))
            return reply.error(GARBAGE_ARGS);
        int address = 0;
        // Locking is the usual access check that also claims the device. A link that already holds
        // the lock succeeds again, but nothing is counted, so one unlock frees it.
        error_.error = access(p.lid, p.flags, p.lock_timeout, address, true);
        answer(reply, xdr_Device_Error, error_);
    }

    void on_enable_srq(XDR* args, rpc_reply& reply)
    {
        Device_EnableSrqParms p;
        if (!decode(args, xdr_Device_EnableSrqParms, p))
            return reply.error(GARBAGE_ARGS);
        {
            std::lock_guard lock(shared_.mutex);
            error_.error = links_.count(p.lid) ? VXI11_ERR_NONE : VXI11_ERR_INVALID_LINK;
        }
        release(xdr_Device_EnableSrqParms, p);
        answer(reply, xdr_Device_Error, error_);
    }

    void on_docmd(XDR* args, rpc_reply& reply)
    {
        Device_DocmdParms p;
        if (!decode(args, xdr_Device_DocmdParms, p))
            return reply.error(GARBAGE_ARGS);
        docmd_ = Device_DocmdResp{};
        int address = 0;
        docmd_.error = access(p.lid, p.flags, p.lock_timeout, address);
        if (docmd_.error == VXI11_ERR_NONE) {
            // Commands are for the interface link only. IFC acts on the bus, REN is accepted
            // without any action, and every other command is refused as not supported.
            if (address != INTERFACE)
                docmd_.error = VXI11_ERR_NOT_SUPPORTED;
            else if (p.cmd == VXI11_CMD_IFC)
                peer_.interface_clear();
            else if (p.cmd != VXI11_CMD_REN)
                docmd_.error = VXI11_ERR_NOT_SUPPORTED;
        }
        release(xdr_Device_DocmdParms, p);
        answer(reply, xdr_Device_DocmdResp, docmd_);
    }

    // A LAN instrument has the one device inst0; the gateway, gpib0 and
    // its instruments.
    bool device_address(const std::string& name, int& address, int& error) const
    {
        // The gateway understands bus names; a session of one instrument knows only inst0, in any
        // letter case, and maps it to the address it was created with.
        if (instrument_ == GATEWAY)
            return vxi11_parse_device(name, address, error);
        if (strcasecmp(name.c_str(), "inst0") != 0) {
            error = VXI11_ERR_NOT_ACCESSIBLE;
            return false;
        }
        address = instrument_;
        return true;
    }

    // The end of a wait of `timeout_ms` that a client asked for.
    double deadline(double timeout_ms) const
    {
        // A limit of 0 or less means no limit. With a limit of 5000, a client asking for 20000 ms
        // waits 5000 and one asking for 300 waits 300. The result is a point on the real-time
        // clock, not a duration.
        return clock_real_ms() + (wait_limit_ms_ > 0 ? std::min(timeout_ms, wait_limit_ms_) : timeout_ms);
    }

    // The bus address of a link, once no other link's lock stands in the way;
    // with `take_lock` the link then holds the lock itself.
    int access(int lid, int flags, unsigned lock_timeout, int& address, bool take_lock = false)
    {
        // Without the wait flag the deadline is now, so a locked device is refused without a real
        // wait.
        const double until = deadline((flags & VXI11_FLAG_WAITLOCK) ? lock_timeout : 0);
        std::unique_lock lock(shared_.mutex);
        // One wait set serves the locks of all devices, so a wake-up may concern a different one.
        // Both the link and the owner are therefore looked up afresh on every round. The mutex is
        // free again on return, so the bus operation that follows does not block other sessions.
        for (;;) {
            const auto link = links_.find(lid);
            if (link == links_.end())
                return VXI11_ERR_INVALID_LINK;
            address = link->second;
            const auto held = shared_.lock_owner.find(address);
            if (held == shared_.lock_owner.end() || held->second == lid) {
                if (take_lock)
                    shared_.lock_owner[address] = lid;
                return VXI11_ERR_NONE;
            }
            // Deadline and hang-up are treated alike here: only a change in the locks is worth
            // another look.
            if (shared_.unlocked.wait(lock, until, fd_) != wait_set::changed)
                return VXI11_ERR_LOCKED;
        }
    }

    int unlock(int lid)
    {
        std::lock_guard lock(shared_.mutex);
        const auto link = links_.find(lid);
        if (link == links_.end())
            return VXI11_ERR_INVALID_LINK;
        const auto held = shared_.lock_owner.find(link->second);
        // A device that is free and one that another link has locked give the same error, so no
        // link can undo somebody else's lock.
        if (held == shared_.lock_owner.end() || held->second != lid)
            return VXI11_ERR_NO_LOCK;
        shared_.lock_owner.erase(held);
        // Wakes everyone, since waiters for different devices share the set and waking a single
        // one might pick one that still cannot go on.
        shared_.unlocked.notify_all();
        return VXI11_ERR_NONE;
    }

    int destroy(int lid)
    {
        std::lock_guard lock(shared_.mutex);
        if (!links_.count(lid))
            return VXI11_ERR_INVALID_LINK;
        drop_lock(lid);
        links_.erase(lid);
        return VXI11_ERR_NONE;
    }

    // Caller holds shared_.mutex.
    void drop_lock(int lid)
    {
        for (auto it = shared_.lock_owner.begin(); it != shared_.lock_owner.end();)
            it = it->second == lid ? shared_.lock_owner.erase(it) : std::next(it);
        shared_.unlocked.notify_all();
    }

    gpib_peer& peer_;
    // Belongs to the server, so a session must not outlive it. Its mutex guards the lock table and
    // the link counter.
    vxi11_server::shared_state& shared_;
    int fd_; // the client's socket: a wait ends when it hangs up
    // Copied when the session is made, so a later change of the server's limit affects new
    // connections only.
    double wait_limit_ms_;
    int instrument_;
    std::map<int, int> links_;
    Create_LinkResp created_{};
    Device_WriteResp written_{};
    Device_ReadResp read_{};
    // Holds the bytes that read_ points to until the answer is encoded.
    std::string read_data_;
    Device_DocmdResp docmd_{};
    Device_Error error_{};
};

} // namespace

// Accepts "gpib0" for the interface and "gpib0," plus one or two digits for an instrument, in any
// letter case. The address is meaningful only on success and the error only on failure.
bool vxi11_parse_device(const std::string& name, int& address, int& error)
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "gpib0") {
        address = INTERFACE;
        return true;
    }
    if (lower.rfind("gpib0,", 0) != 0) {
        error = VXI11_ERR_NOT_ACCESSIBLE;
        return false;
    }
    const std::string digits = lower.substr(6);
    // At most two digits are let through, so the conversion below can neither throw nor overflow;
    // "022" is refused although its value would be valid.
    if (digits.empty() || digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
        // A further comma, as in "2,5", is a well-formed name of a device that is not offered
        // here; anything else is a syntax error.
        error = digits.find(',') != std::string::npos ? VXI11_ERR_NOT_ACCESSIBLE : VXI11_ERR_SYNTAX;
        return false;
    }
    address = std::stoi(digits);
    if (address > 30) {
        error = VXI11_ERR_INVALID_ADDRESS;
        return false;
    }
    return true;
}

// The factory captures this, so the server must stay at the same place in memory for as long as
// connections can arrive.
vxi11_server::vxi11_server(gpib_peer& peer)
    : peer_(peer), rpc_(DEVICE_CORE, DEVICE_CORE_VERSION, [this](int fd) { return make_session(fd); })
{
}

std::unique_ptr<rpc_session> vxi11_server::make_session(int fd)
{
    int instrument = GATEWAY;
    if (!instruments_.empty()) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            const auto found = instruments_.find(numeric_host(reinterpret_cast<sockaddr*>(&local), length));
            if (found != instruments_.end())
                instrument = found->second;
        }
    }
    return std::make_unique<session>(peer_, shared_, fd, wait_limit_ms_, instrument);
}

// Needs a gateway that is already listening, because the instruments share its port number. The
// gateway's port may change in here, so callers must read port() afterwards.
bool vxi11_server::listen_instruments(const std::vector<lan_instrument>& instruments, bool gateway_takes_all,
                                      std::string& error)
{
    constexpr int TRIES = 20;
    for (int tried = 1;; ++tried) {
        if (listen_each(instruments, gateway_takes_all, error))
            return true;
        // errno is read first, as closing the sockets in the clean-up below may overwrite it.
        const bool taken = errno == EADDRINUSE;
        instrument_rpc_.clear();
        instruments_.clear();
        // Another port helps only if the port was the system's choice and was taken at an
        // instrument's address. For a port asked for by number, any other error, or the twentieth
        // failure, the error is passed on.
        if (!any_port_ || !taken || tried == TRIES)
            return false;
        // The gateway has to move too. If it had 40001 and that is taken at one instrument, all
        // listeners are dropped and the whole set is tried again on a newly chosen port.
        rpc_.stop();
        if (!rpc_.listen(host_, 0, error))
            return false;
    }
}

bool vxi11_server::listen_each(const std::vector<lan_instrument>& instruments, bool gateway_takes_all,
                               std::string& error)
{
    for (const auto& instrument : instruments) {
        net_address resolved;
        if (!net_resolve(instrument.host, port(), resolved, error))
            return false;
        // The configured host may be a name, while connections are looked up by numeric address,
        // so the table is keyed by the numeric form. If two instruments resolve to one address,
        // the later one replaces the earlier.
        const std::string host = numeric_host(reinterpret_cast<const sockaddr*>(&resolved.addr), resolved.length);
        instruments_[host] = instrument.address;
        // A gateway bound to every address already receives these connections; the table entry
        // alone is enough for make_session to recognise them.
        if (gateway_takes_all)
            continue;
        auto served = std::make_unique<rpc_tcp_server>(DEVICE_CORE, DEVICE_CORE_VERSION,
                                                       [this](int fd) { return make_session(fd); });
        served->configure("VXI-11", limits_);
        if (!served->listen(host, port(), error))
            return false;
        instrument_rpc_.push_back(std::move(served));
    }
    return true;
}

// The instrument table must be complete by now, since make_session reads it for arriving
// connections without a lock.
void vxi11_server::start()
{
    rpc_.start();
    for (auto& served : instrument_rpc_)
        served->start();
}

vxi11_server::~vxi11_server() { stop(); }

namespace {

// Asks over TCP first whether a portmapper runs: with nothing on port 111
// libtirpc's pmap_set and pmap_unset would retry over UDP for a long time.
bool portmapper_runs(std::string& error)
{
    net_address mapper;
    if (!net_resolve("127.0.0.1", 111, mapper, error))
        return false;
    // One second is the most this may take. The connection itself is not used; that it could be
    // made is the answer, and on failure the error text ends up in the message of
    // register_portmap.
    const int probe = net_connect(mapper, clock_real_ms() + 1000, error);
    if (probe < 0)
        return false;
    ::close(probe);
    return true;
}

} // namespace

void vxi11_server::stop()
{
    rpc_.stop();
    for (auto& served : instrument_rpc_)
        served->stop();
    std::string error;
    // Only a registration made by this server is withdrawn. Clearing the flag afterwards makes a
    // second stop, such as the destructor's after an explicit one, skip the portmapper.
    if (registered_ && portmapper_runs(error))
        pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
    registered_ = false;
}

bool vxi11_server::register_portmap(std::string& message)
{
    std::string error;
    if (!portmapper_runs(error)) {
        message = "no portmapper on this host (" + error + "): VXI-11 on port " + std::to_string(port()) + " only";
        return false;
    }
    // pmap_set refuses a program and version that are already mapped, so an entry left by a server
    // that ended without unregistering has to go first.
    pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
    if (!pmap_set(DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP, static_cast<u_short>(port()))) {
        // A refusal leaves the server running: clients that are given the port number can still
        // connect, which is why the message names it.
        message = "the portmapper refused the VXI-11 registration (run as root?): port " + std::to_string(port()) +
                  " only";
        return false;
    }
    registered_ = true;
    message = "VXI-11 registered with the portmapper on port " + std::to_string(port());
    return true;
}
