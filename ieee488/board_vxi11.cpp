// The board keeps one connection to the gateway and one link per bus address
// ("gpib0,N"), plus the interface link ("gpib0") for IFC. Nothing is
// connected at open: the first transfer connects, and after a lost
// connection the next transfer connects again, so a gateway that is down at
// start-up or restarts costs only the transfers made while it is away.
// Every call of a transfer, connect and create_link included, runs through
// that one transfer (platform/transfer.h). A call that failed or timed out
// leaves its connection to the controller, which drops it before the next
// call (ieee488.cpp): a reply still on its way, or a record mark that lied
// about its length, must not carry over to the next call. An instrument
// that is a VXI-11 server itself (TCPIP::host::INSTR) is reached the same
// way, on a connection of its own.
#include "ieee488/board_vxi11.h"

#include "ieee488/resource.h"
#include "ieee488/vxi11_client.h"
#include "platform/clock.h"
#include "platform/net_socket.h"
#include "platform/notice.h"

#include <algorithm>
#include <map>
#include <memory>

namespace {

constexpr std::size_t CHUNK_LIMIT = 1024; // some gateways mis-set END on longer writes
constexpr std::size_t READ_REQUEST = 1024;
const char* const INTERFACE = "gpib0";

struct link {
    int lid;
    std::size_t max_recv;
};

// One VXI-11 server (a gateway, or an instrument of its own) and the links
// to its devices, by device name.
struct endpoint {
    net_address host;
    unsigned port = 0; // 0: ask the portmapper
    double timeout_ms = 10000;
    std::string where; // for messages
    vxi11_client client;
    std::map<std::string, link> links;
    bool lost = false; // the connection failed: say so when it is made again
};

std::string gateway_device(int address) { return "gpib0," + std::to_string(address); }

// A failure of the connection itself: tell the operator, and forget the
// links when they died with the connection.
board_status connection_failed(endpoint& e, const std::string& what)
{
    notice(e.where + ": " + what);
    if (!e.client.connected()) {
        e.links.clear();
        e.lost = true;
    }
    return board_status::failed;
}

board_status result_of(endpoint& e, int rc, const std::string& device)
{
    if (rc == 0)
        return board_status::ok;
    if (rc == VXI11_TIMED_OUT)
        return connection_failed(e, "no answer within the timeout (" + e.client.failure() + ")");
    if (rc == VXI11_BROKEN)
        return connection_failed(e, "connection lost (" + e.client.failure() + "); the next transfer reconnects");
    if (rc == VXI11_ERR_IO_TIMEOUT)
        return board_status::timeout;
    if (rc == VXI11_ERR_INVALID_LINK) // make a new one next time
        e.links.erase(device);
    if (rc == VXI11_ERR_LOCKED)
        notice(e.where + ": " + device + " is locked by another client");
    else
        notice(e.where + ": " + device + ": error " + std::to_string(rc));
    return board_status::failed;
}

// The link to `device`, connecting and creating it as needed.
board_status link_for(endpoint& e, const std::string& device, transfer& t, link*& out)
{
    if (!e.client.connected()) {
        e.links.clear();
        std::string error;
        if (!e.client.connect(e.host, e.port, t, error))
            return connection_failed(e, error + "; the next transfer tries again");
        if (e.lost)
            notice(e.where + ": connected again");
        e.lost = false;
    }
    auto found = e.links.find(device);
    if (found == e.links.end()) {
        link made{};
        const int rc = e.client.create_link(device, t, made.lid, made.max_recv);
        if (rc != 0) {
            if (rc > 0) {
                notice(e.where + ": no link to " + device + " (error " + std::to_string(rc) + ")");
                return board_status::failed;
            }
            return result_of(e, rc, device);
        }
        made.max_recv = std::clamp<std::size_t>(made.max_recv, 1, CHUNK_LIMIT);
        found = e.links.emplace(device, made).first;
    }
    out = &found->second;
    return board_status::ok;
}

// `address`: "host" or "host:port" (a fixed port, no portmapper).
bool endpoint_open(endpoint& e, const std::string& address, const std::string& what, std::string& error)
{
    std::string host;
    if (!net_split_host_port(address, 0, host, e.port, error) || !net_resolve(host, e.port, e.host, error))
        return false;
    e.where = what + " " + e.host.host;
    if (e.port)
        e.where += ":" + std::to_string(e.port);
    return true;
}

void endpoint_close(endpoint& e)
{
    if (e.client.connected()) {
        transfer t(std::min(e.timeout_ms, 1000.0));
        for (const auto& [device, l] : e.links)
            if (e.client.destroy_link(l.lid, t) < 0)
                break;
    }
    e.client.close();
    e.links.clear();
}

void endpoint_reconnect(endpoint& e)
{
    e.client.close();
    e.links.clear();
}

board_status endpoint_clear(endpoint& e, const std::string& name, transfer& t)
{
    link* device = nullptr;
    const board_status st = link_for(e, name, t, device);
    if (st != board_status::ok)
        return st;
    const int rc = e.client.device_clear(device->lid, t);
    if (rc == VXI11_ERR_NOT_SUPPORTED) {
        // Nothing better can be done for the next read than to go on.
        notice(e.where + ": " + name + " cannot be cleared; a reply it still holds may pass for the next one's");
        return board_status::ok;
    }
    return result_of(e, rc, name);
}

board_status device_write(endpoint& e, const std::string& name, const unsigned char* data, std::size_t length,
                          transfer& t)
{
    link* device = nullptr;
    board_status st = link_for(e, name, t, device);
    std::size_t sent = 0;
    while (st == board_status::ok && sent < length) {
        const std::size_t chunk = std::min(device->max_recv, length - sent);
        const bool last = sent + chunk == length;
        std::size_t taken = 0;
        const int rc = e.client.write(device->lid, reinterpret_cast<const char*>(data) + sent, chunk,
                                      last ? VXI11_FLAG_END : 0, t, taken);
        if (rc == VXI11_ERR_IO && sent == 0) // I/O error on the first byte: nobody listens
            return board_status::no_listener;
        if (rc == 0 && taken == 0)
            return board_status::timeout;
        st = result_of(e, rc, name);
        sent += taken;
    }
    return st;
}

board_status device_read(endpoint& e, const std::string& name, board_sink sink, void* context, transfer& t)
{
    link* device = nullptr;
    board_status st = link_for(e, name, t, device);
    bool wanted = true; // the sink still takes bytes
    while (st == board_status::ok) {
        std::string data;
        int reason = 0;
        // The server stops at LF, the controller's end of a reply.
        const int rc = e.client.read(device->lid, READ_REQUEST, '\n', t, data, reason);
        for (std::size_t i = 0; i < data.size() && wanted; ++i) {
            const bool eoi = i + 1 == data.size() && (reason & VXI11_REASON_END);
            wanted = sink(context, static_cast<unsigned char>(data[i]), eoi);
        }
        st = result_of(e, rc, name);
        // Once the sink is full, the rest of the reply is read to its end
        // and dropped, so that the next read does not begin inside it; a
        // reply that never ends fails the read.
        if (st == board_status::ok && !wanted && (reason & (VXI11_REASON_END | VXI11_REASON_CHR)))
            return board_status::ok;
    }
    return st;
}

std::unique_ptr<endpoint> board;

bool vxi11_open(const board_config& config, std::string& error)
{
    if (config.address.empty()) {
        error = "BOARD = vxi11 needs ADDRESS = host or host:port (the gateway)";
        return false;
    }
    auto made = std::make_unique<endpoint>();
    if (!endpoint_open(*made, config.address, "VXI-11 gateway", error)) {
        error = "ADDRESS = " + config.address + ": " + error;
        return false;
    }
    made->timeout_ms = config.timeout_ms;
    board = std::move(made);
    return true;
}

void vxi11_close()
{
    if (board)
        endpoint_close(*board);
    board.reset();
}

board_status vxi11_interface_clear(int, transfer& t)
{
    link* bus = nullptr;
    const board_status st = link_for(*board, INTERFACE, t, bus);
    if (st != board_status::ok)
        return st;
    return result_of(*board, board->client.docmd(bus->lid, VXI11_CMD_IFC, t), INTERFACE);
}

board_status vxi11_device_clear(int address, transfer& t) { return endpoint_clear(*board, gateway_device(address), t); }

board_status vxi11_write(int address, const unsigned char* data, std::size_t length, transfer& t)
{
    return device_write(*board, gateway_device(address), data, length, t);
}

board_status vxi11_read(int address, board_sink sink, void* context, transfer& t)
{
    return device_read(*board, gateway_device(address), sink, context, t);
}

void vxi11_reconnect() { endpoint_reconnect(*board); }

// An instrument that is a VXI-11 server itself (TCPIP::host::INSTR).
class vxi11_link : public instrument_link {
public:
    vxi11_link(std::unique_ptr<endpoint> e, std::string device) : e_(std::move(e)), device_(std::move(device)) {}
    ~vxi11_link() override { endpoint_close(*e_); }

    board_status write(const unsigned char* data, std::size_t length, transfer& t) override
    {
        return device_write(*e_, device_, data, length, t);
    }
    board_status read(board_sink sink, void* context, transfer& t) override
    {
        return device_read(*e_, device_, sink, context, t);
    }
    board_status device_clear(transfer& t) override { return endpoint_clear(*e_, device_, t); }
    // A device_write is answered once the instrument has the bytes.
    board_status sync(transfer&) override { return board_status::ok; }
    void reconnect() override { endpoint_reconnect(*e_); }

private:
    std::unique_ptr<endpoint> e_;
    std::string device_;
};

} // namespace

std::unique_ptr<instrument_link> vxi11_link_open(const instrument_resource& resource, std::string& error)
{
    auto e = std::make_unique<endpoint>();
    if (!endpoint_open(*e, resource.host, "VXI-11 instrument", error)) {
        error = "\"" + resource.text + "\": " + error;
        return nullptr;
    }
    e->where += " " + resource.device;
    return std::make_unique<vxi11_link>(std::move(e), resource.device);
}

const gpib_board vxi11_board = {
    .name = "vxi11",
    .simulated = false,
    .open = vxi11_open,
    .close = vxi11_close,
    .interface_clear = vxi11_interface_clear,
    .write = vxi11_write,
    .read = vxi11_read,
    .device_clear = vxi11_device_clear,
    .sync = nullptr,
    .reconnect = vxi11_reconnect,
};
