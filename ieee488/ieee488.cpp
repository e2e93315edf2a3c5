// The GPIB controller library: start-up from IEEE488.INI, and the station's
// three operations over the open board. Here live the rules a station relies
// on whatever the board: LF closes every command, the read termination (LF
// ends and is not stored, CR is dropped, EOI ends and is stored, the count
// ends, the timeout ends the whole read with status 8), the NUL after
// every reply, and status 8 for every failure, bad arguments included.
//
// Here too the rules every board follows around its transfers, so that no
// board can leave them out:
//   - each operation is one transfer (platform/transfer.h) of TIMEOUT, or
//     of SAFE_STATE_TIMEOUT_MS at most while a stop's safe state runs: a
//     supply must not wait a long TIMEOUT to be switched off;
//   - a transfer that a stop ended hands over to the stop at once;
//   - after a failed or timed-out transfer the board's connection is
//     dropped, so the next transfer makes a fresh one: framing, a reply
//     still on its way or a half-sent command cannot carry over;
//   - after a failed read, the next transfer to that address begins with a
//     device clear, so that a reply the device still holds for the failed
//     query cannot pass for the next one's.
// An address with a resource of its own (IEEE488.INI RESOURCEn) goes to its
// link instead of the board, under the same rules: the routes below are the
// one place that tells the two apart.
#include "ieee488/ieee488.h"
#include "ieee488/resource.h"
#include "ieee488/start.h"

#include "platform/backend_table.h"
#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/process.h"
#include "platform/trace.h"

#include <fnmatch.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int16_t STATUS_OK = 0;
constexpr int16_t STATUS_FAILED = 8;
constexpr int MAX_PRIMARY = 30;
// Long enough for a supply on a slow link to take OUTP OFF and answer OUTP?.
constexpr double SAFE_STATE_TIMEOUT_MS = 1000;

const gpib_board* board = nullptr;
board_config config;
std::bitset<MAX_PRIMARY + 1> clear_due; // addresses whose last read failed
// The addresses with a resource of their own: a link, or (GPIB::N) the
// board's bus address to use instead.
std::map<int, std::unique_ptr<instrument_link>> links;
std::map<int, int> bus_address;
constexpr int BOARD_ITSELF = -1; // the board's own operations (IFC, sync)

instrument_link* link_of(int address)
{
    const auto found = links.find(address);
    return found == links.end() ? nullptr : found->second.get();
}

int on_bus(int address)
{
    const auto found = bus_address.find(address);
    return found == bus_address.end() ? address : found->second;
}

board_status route_write(int address, const unsigned char* data, std::size_t length, transfer& t)
{
    instrument_link* link = link_of(address);
    return link ? link->write(data, length, t) : board->write(on_bus(address), data, length, t);
}

board_status route_read(int address, board_sink sink, void* context, transfer& t)
{
    instrument_link* link = link_of(address);
    return link ? link->read(sink, context, t) : board->read(on_bus(address), sink, context, t);
}

// Whether `address` has a device clear, and the clear itself.
bool route_clears(int address) { return link_of(address) || board->device_clear; }

board_status route_clear(int address, transfer& t)
{
    instrument_link* link = link_of(address);
    return link ? link->device_clear(t) : board->device_clear(on_bus(address), t);
}

void route_reconnect(int address)
{
    if (instrument_link* link = link_of(address))
        link->reconnect();
    else if (board->reconnect)
        board->reconnect();
}

// "board vxi11", "RESOURCE22 = TCPIP::...", for notices.
std::string route_name(int address)
{
    const auto found = config.resources.find(address);
    if (address != BOARD_ITSELF && found != config.resources.end())
        return "RESOURCE" + std::to_string(address) + " = " + found->second;
    return std::string("board ") + board->name;
}

bool usable(const char* operation, int address)
{
    if (!board) {
        notice(std::string("GPIB: ") + operation + " before the GPIB library was started");
        return false;
    }
    if (address < 0 || address > MAX_PRIMARY) {
        notice(std::string("GPIB: ") + operation + " to address " + std::to_string(address) +
               ", not a primary address (0..30)");
        return false;
    }
    return true;
}

std::string seconds(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g s", ms / 1000);
    return text;
}

transfer begin_transfer()
{
    return transfer(process_stopping() ? std::min(config.timeout_ms, SAFE_STATE_TIMEOUT_MS) : config.timeout_ms);
}

// What follows every transfer to `address` (BOARD_ITSELF: of the board),
// whatever its kind.
void end_transfer(int address, board_status result)
{
    if (result == board_status::failed || result == board_status::timeout)
        route_reconnect(address);
}

// A stop that ended a transfer is acted on once the transfer is traced.
void follow_stop(const transfer& t)
{
    if (t.ended() == transfer::end::stopped)
        process_check_stop();
}

// The device clear owed to `address` since a read from it failed, made
// within the transfer that comes next. False when it failed: the transfer
// then fails too, sending nothing, and the clear stays owed, since the
// device may still hold the failed query's reply.
bool clear_if_due(int address, transfer& t)
{
    if (!clear_due[static_cast<std::size_t>(address)] || !route_clears(address))
        return true;
    const board_status result = route_clear(address, t);
    // Nobody at the address: there is nothing to clear, and the transfer
    // says so itself.
    const bool cleared = result == board_status::ok || result == board_status::no_listener;
    if (!cleared && t.ended() != transfer::end::stopped)
        notice("GPIB: device clear of address " + std::to_string(address) + " failed on " + route_name(address));
    end_transfer(address, result);
    clear_due[static_cast<std::size_t>(address)] = !cleared;
    trace_event("gpib-clear", {std::to_string(address), std::to_string(cleared ? STATUS_OK : STATUS_FAILED)});
    return cleared;
}

struct reply_sink {
    char* buffer;
    int count;
    int stored;
};

bool take_byte(void* context, unsigned char byte, bool eoi)
{
    auto& r = *static_cast<reply_sink*>(context);
    if (byte == '\n')
        return false;
    if (byte == '\r')
        return !eoi;
    r.buffer[r.stored++] = static_cast<char>(byte);
    return !eoi && r.stored < r.count;
}

} // namespace

bool ieee488_start_board(const gpib_board& b, const board_config& c, std::string& error)
{
    ieee488_stop();
    std::map<int, std::unique_ptr<instrument_link>> made;
    std::map<int, int> remapped;
    for (const auto& [address, text] : c.resources) {
        const std::string key = "IEEE488.INI RESOURCE" + std::to_string(address) + " = ";
        instrument_resource resource;
        if (!ieee488_parse_resource(text, resource, error)) {
            error = key + error;
            return false;
        }
        if (resource.kind == instrument_resource::gpib) {
            remapped[address] = resource.bus_address;
            continue;
        }
        auto link = ieee488_open_link(resource, error);
        if (!link) {
            error = key + error;
            return false;
        }
        made[address] = std::move(link);
    }
    if (!b.open(c, error)) {
        b.close();
        return false;
    }
    board = &b;
    config = c;
    links = std::move(made);
    bus_address = std::move(remapped);
    return true;
}

const gpib_board* ieee488_find_board(const std::string& name) { return backend_find(ieee488_boards, name); }

bool ieee488_start(std::string& error)
{
    board_config c;
    if (!ieee488_read_config("IEEE488.INI", c, error))
        return false;
    const gpib_board* b = ieee488_find_board(c.board);
    if (!b) {
        error = backend_not_found(ieee488_boards, ieee488_boards_left_out, "IEEE488.INI BOARD", c.board, "board");
        return false;
    }
    return ieee488_start_board(*b, c, error);
}

void ieee488_stop()
{
    links.clear();
    bus_address.clear();
    if (board)
        board->close();
    board = nullptr;
    clear_due.reset();
}

bool ieee488_board_is_simulated() { return !board || board->simulated; }

bool ieee488_config_links(const board_config& c, int address)
{
    const auto found = c.resources.find(address);
    instrument_resource resource;
    std::string error;
    return found != c.resources.end() && ieee488_parse_resource(found->second, resource, error) &&
           resource.kind != instrument_resource::gpib;
}

bool ieee488_reaches_real_instruments() { return board && (!board->simulated || !links.empty()); }

bool ieee488_check_identities(std::string& error)
{
    for (const auto& [address, pattern] : config.identities) {
        int16_t status = 0, length = 0;
        char reply[81];
        IEEE488_SEND(static_cast<int16_t>(address), "*IDN?", -1, status);
        if (status == STATUS_OK)
            IEEE488_ENTER(reply, 80, length, static_cast<int16_t>(address), status);
        const std::string where = "IEEE488.INI IDN" + std::to_string(address) + " = " + pattern + ": address " +
                                  std::to_string(address);
        if (status != STATUS_OK) {
            error = where + " did not answer *IDN?";
            return false;
        }
        if (fnmatch(pattern.c_str(), reply, FNM_CASEFOLD) != 0) {
            error = where + " is \"" + reply + "\", which does not match";
            return false;
        }
    }
    return true;
}

void IEEE488_INITIALIZE(int16_t address, int16_t level)
{
    process_check_stop();
    const int own = config.forceaddr ? config.forceaddr : address;
    trace_event("gpib-init", {std::to_string(own), std::to_string(level)});
    if (!usable("initialise", own))
        return;
    if (level != 0) {
        // Only a system controller is built; any other level would leave the
        // bus without one.
        notice("GPIB: initialise at level " + std::to_string(level) + " is not supported (only 0, system controller)");
        return;
    }
    transfer t = begin_transfer();
    const board_status result = board->interface_clear(own, t);
    if (result != board_status::ok && t.ended() != transfer::end::stopped)
        notice(std::string("GPIB: interface clear failed on board ") + board->name);
    end_transfer(BOARD_ITSELF, result);
    follow_stop(t);
    // A supply with a communication watchdog of its own is armed here, once,
    // so that it switches its output off should the PC fall silent.
    if (!config.watchdog.empty()) {
        int16_t status;
        IEEE488_SEND(static_cast<int16_t>(config.watchdog_address), config.watchdog.c_str(), -1, status);
        if (status != 0)
            notice("GPIB: IEEE488.INI WATCHDOG: the supply's watchdog at address " +
                   std::to_string(config.watchdog_address) + " is not armed");
    }
}

int16_t IEEE488_SEND(int16_t address, const char* text, int16_t count, int16_t& status)
{
    process_check_stop();
    status = STATUS_FAILED;
    if (!text || count < -1) {
        notice("GPIB: send to " + std::to_string(address) + (text ? " with a count below -1" : " without a text"));
        trace_event("gpib-send", {std::to_string(address), "", std::to_string(status)});
        return status;
    }
    const std::size_t length = count == -1 ? std::strlen(text) : static_cast<std::size_t>(count);
    transfer t = begin_transfer();
    if (usable("send", address) && clear_if_due(address, t)) {
        // The text and its LF go to the board as one write; a command of the
        // usual length is put together on the stack.
        unsigned char small[256];
        std::vector<unsigned char> large;
        unsigned char* bytes = small;
        if (length + 1 > sizeof small) {
            large.resize(length + 1);
            bytes = large.data();
        }
        std::memcpy(bytes, text, length);
        bytes[length] = '\n';
        const board_status result = route_write(address, bytes, length + 1, t);
        if (result == board_status::ok)
            status = STATUS_OK;
        else if (result == board_status::no_listener)
            notice("GPIB: nobody listens at address " + std::to_string(address));
        else if (result == board_status::timeout && t.ended() != transfer::end::stopped)
            notice("GPIB: address " + std::to_string(address) + " took no byte within " + seconds(t.timeout_ms()));
        end_transfer(address, result);
    }
    if (trace_enabled())
        trace_event("gpib-send", {std::to_string(address), trace_text(text, length), std::to_string(status)});
    follow_stop(t);
    return status;
}

int16_t IEEE488_ENTER(char* buffer, int16_t count, int16_t& length, int16_t address, int16_t& status)
{
    process_check_stop();
    length = 0;
    status = STATUS_FAILED;
    if (!buffer || count < 0) {
        notice("GPIB: read from " + std::to_string(address) + (buffer ? " with a negative count" : " without a buffer"));
        trace_event("gpib-enter", {std::to_string(address), "", std::to_string(status)});
        return status;
    }
    buffer[0] = '\0';
    board_status result = board_status::ok;
    reply_sink reply{buffer, count, 0};
    // The clock the board's timeout runs on: a network board waits on real time.
    double (*now_ms)() = board && (!board->simulated || link_of(address)) ? clock_real_ms : clock_now_ms;
    const double started_ms = now_ms();
    transfer t = begin_transfer();
    if (!usable("read", address)) {
        result = board_status::failed;
    } else if (count > 0) {
        result = board_status::failed;
        if (clear_if_due(address, t)) {
            result = route_read(address, take_byte, &reply, t);
            end_transfer(address, result);
        }
        if (result != board_status::ok)
            clear_due[static_cast<std::size_t>(address)] = true;
    }
    buffer[reply.stored] = '\0';
    length = static_cast<int16_t>(reply.stored);
    const std::string what = reply.stored ? " did not end its reply" : " sent nothing";
    if (result == board_status::ok) {
        status = STATUS_OK;
    } else if (t.ended() == transfer::end::over_budget) {
        notice("GPIB: address " + std::to_string(address) + what + " in " + t.why());
    } else if (result == board_status::timeout && t.ended() != transfer::end::stopped) {
        // A gateway can report its own timeout long before ours.
        const double took_ms = now_ms() - started_ms;
        if (took_ms < t.timeout_ms() * 0.9)
            notice("GPIB: address " + std::to_string(address) + what + ": the board gave up after " +
                   seconds(took_ms) + " (TIMEOUT " + seconds(t.timeout_ms()) + ")");
        else
            notice("GPIB: address " + std::to_string(address) + what + " within " + seconds(t.timeout_ms()));
    }
    if (trace_enabled())
        trace_event("gpib-enter",
                    {std::to_string(address), trace_text(buffer, reply.stored), std::to_string(status)});
    follow_stop(t);
    return status;
}

bool ieee488_sends_confirmed()
{
    if (!board)
        return false;
    bool confirmed = true;
    if (board->sync) {
        transfer t = begin_transfer();
        const board_status result = board->sync(t); // the board says why not
        end_transfer(BOARD_ITSELF, result);
        follow_stop(t);
        confirmed = result == board_status::ok;
    }
    for (auto& [address, link] : links) {
        transfer t = begin_transfer();
        const board_status result = link->sync(t); // the link says why not
        end_transfer(address, result);
        follow_stop(t);
        confirmed = confirmed && result == board_status::ok;
    }
    return confirmed;
}

void ieee488_reconnect()
{
    if (!board || (!board->reconnect && links.empty()))
        return;
    trace_event("gpib-reconnect", {});
    if (board->reconnect)
        board->reconnect();
    for (auto& [address, link] : links)
        link->reconnect();
}
