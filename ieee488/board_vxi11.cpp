// The board keeps one connection to the gateway and one link per bus address
// ("gpib0,N"), plus the interface link ("gpib0") for IFC. Nothing is
// connected at open: the first transfer connects, and after a lost
// connection the next transfer connects again, so a gateway that is down at
// start-up or restarts costs only the transfers made while it is away.
// Every call of a transfer, connect and create_link included, runs through
// that one transfer (platform/transfer.h). A call that failed or timed out
// leaves its connection to the controller, which drops it before the next
// call (ieee488.cpp): a reply still on its way, or a record mark that lied
// about its length, must not carry over to the next call.
#include "ieee488/board_vxi11.h"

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
constexpr int INTERFACE = -1;

struct link {
    int lid;
    std::size_t max_recv;
};

struct state {
    net_address host;
    unsigned port = 0; // 0: ask the portmapper
    double timeout_ms = 10000;
    vxi11_client client;
    std::map<int, link> links; // bus address (INTERFACE for "gpib0") -> link
    bool lost = false;         // the connection failed: say so when it is made again
};
std::unique_ptr<state> board;

std::string where()
{
    std::string text = "VXI-11 gateway " + board->host.host;
    if (board->port) {
        text += ':';
        text += std::to_string(board->port);
    }
    return text;
}

// A failure of the connection itself: tell the operator, and forget the
// links when they died with the connection.
board_status connection_failed(const std::string& what)
{
    notice(where() + ": " + what);
    if (!board->client.connected()) {
        board->links.clear();
        board->lost = true;
    }
    return board_status::failed;
}

board_status result_of(int rc, int address)
{
    if (rc == 0)
        return board_status::ok;
    if (rc == VXI11_TIMED_OUT)
        return connection_failed("no answer within the timeout (" + board->client.failure() + ")");
    if (rc == VXI11_BROKEN)
        return connection_failed("connection lost (" + board->client.failure() + "); the next transfer reconnects");
    if (rc == VXI11_ERR_IO_TIMEOUT)
        return board_status::timeout;
    const std::string device = address == INTERFACE ? "gpib0" : "gpib0," + std::to_string(address);
    if (rc == VXI11_ERR_INVALID_LINK) // make a new one next time
        board->links.erase(address);
    if (rc == VXI11_ERR_LOCKED)
        notice(where() + ": " + device + " is locked by another client");
    else
        notice(where() + ": " + device + ": gateway error " + std::to_string(rc));
    return board_status::failed;
}

// The link for `address`, connecting and creating it as needed.
board_status link_for(int address, transfer& t, link*& out)
{
    if (!board->client.connected()) {
        board->links.clear();
        std::string error;
        if (!board->client.connect(board->host, board->port, t, error))
            return connection_failed(error + "; the next transfer tries again");
        if (board->lost)
            notice(where() + ": connected again");
        board->lost = false;
    }
    auto found = board->links.find(address);
    if (found == board->links.end()) {
        const std::string device = address == INTERFACE ? "gpib0" : "gpib0," + std::to_string(address);
        link made{};
        const int rc = board->client.create_link(device, t, made.lid, made.max_recv);
        if (rc != 0) {
            if (rc > 0) {
                notice(where() + ": no link to " + device + " (gateway error " + std::to_string(rc) + ")");
                return board_status::failed;
            }
            return result_of(rc, address);
        }
        made.max_recv = std::clamp<std::size_t>(made.max_recv, 1, CHUNK_LIMIT);
        found = board->links.emplace(address, made).first;
    }
    out = &found->second;
    return board_status::ok;
}

bool vxi11_open(const board_config& config, std::string& error)
{
    std::string host;
    unsigned port = 0;
    if (config.address.empty()) {
        error = "BOARD = vxi11 needs ADDRESS = host or host:port (the gateway)";
        return false;
    }
    if (!net_split_host_port(config.address, 0, host, port, error)) {
        error = "ADDRESS = " + config.address + ": " + error;
        return false;
    }
    auto made = std::make_unique<state>();
    if (!net_resolve(host, port, made->host, error)) {
        error = "ADDRESS = " + config.address + ": " + error;
        return false;
    }
    made->port = port;
    made->timeout_ms = config.timeout_ms;
    board = std::move(made);
    return true;
}

void vxi11_close()
{
    if (!board)
        return;
    if (board->client.connected()) {
        transfer t(std::min(board->timeout_ms, 1000.0));
        for (const auto& [address, l] : board->links)
            if (board->client.destroy_link(l.lid, t) < 0)
                break;
    }
    board.reset();
}

board_status vxi11_interface_clear(int, transfer& t)
{
    link* bus = nullptr;
    const board_status st = link_for(INTERFACE, t, bus);
    if (st != board_status::ok)
        return st;
    return result_of(board->client.docmd(bus->lid, VXI11_CMD_IFC, t), INTERFACE);
}

board_status vxi11_device_clear(int address, transfer& t)
{
    link* device = nullptr;
    const board_status st = link_for(address, t, device);
    if (st != board_status::ok)
        return st;
    return result_of(board->client.device_clear(device->lid, t), address);
}

board_status vxi11_write(int address, const unsigned char* data, std::size_t length, transfer& t)
{
    link* device = nullptr;
    board_status st = link_for(address, t, device);
    std::size_t sent = 0;
    while (st == board_status::ok && sent < length) {
        const std::size_t chunk = std::min(device->max_recv, length - sent);
        const bool last = sent + chunk == length;
        std::size_t taken = 0;
        const int rc = board->client.write(device->lid, reinterpret_cast<const char*>(data) + sent, chunk,
                                           last ? VXI11_FLAG_END : 0, t, taken);
        if (rc == VXI11_ERR_IO && sent == 0) // I/O error on the first byte: nobody listens
            return board_status::no_listener;
        if (rc == 0 && taken == 0)
            return board_status::timeout;
        st = result_of(rc, address);
        sent += taken;
    }
    return st;
}

board_status vxi11_read(int address, board_sink sink, void* context, transfer& t)
{
    link* device = nullptr;
    board_status st = link_for(address, t, device);
    while (st == board_status::ok) {
        std::string data;
        int reason = 0;
        // The gateway stops at LF, the controller's end of a reply.
        const int rc = board->client.read(device->lid, READ_REQUEST, '\n', t, data, reason);
        for (std::size_t i = 0; i < data.size(); ++i) {
            const bool eoi = i + 1 == data.size() && (reason & VXI11_REASON_END);
            if (!sink(context, static_cast<unsigned char>(data[i]), eoi))
                return board_status::ok;
        }
        st = result_of(rc, address);
    }
    return st;
}

void vxi11_reconnect()
{
    board->client.close();
    board->links.clear();
}

} // namespace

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
