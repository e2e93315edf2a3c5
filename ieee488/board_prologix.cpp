// The adapter is set up once per connection as controller, without
// read-after-write, with EOI on the last byte, no terminator of its own (the
// controller library sends the LF) and an eot byte after every byte that came
// with EOI. Data lines are escaped (prologix_codec.h); before each command,
// bytes left over from an earlier reply are discarded. The adapter cannot
// tell whether anybody listens, so a write to an absent device succeeds.
//
// As with the vxi11 board nothing is opened at open: the first transfer
// connects, and a transfer after a lost connection connects again. A read
// that timed out also ends its connection: the adapter may still be reading
// for it, and a reply it sends late must not be taken for a later query's.
// Every byte goes through the operation's transfer (platform/transfer.h).
#include "ieee488/board_prologix.h"

#include "ieee488/prologix_codec.h"
#include "platform/clock.h"
#include "platform/net_socket.h"
#include "platform/notice.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned TCP_PORT = 1234;
constexpr unsigned DEFAULT_BAUD = 115200;
constexpr unsigned char EOT_MARK = 4;
constexpr int ADAPTER_TIMEOUT_MAX = 3000; // ++read_tmo_ms range of the original adapter

struct state {
    bool serial = false;
    std::string device; // serial path
    unsigned baud = DEFAULT_BAUD;
    net_address host;
    int fd = -1;
    int address = -1;      // what ++addr last selected
    int read_timeout = -1; // what ++read_tmo_ms last set
    bool lost = false;
};
std::unique_ptr<state> board;

std::string where() { return "Prologix adapter " + (board->serial ? board->device : board->host.text()); }

bool baud_constant(unsigned baud, speed_t& speed)
{
    static const struct {
        unsigned baud;
        speed_t speed;
    } table[] = {{9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
    for (const auto& row : table)
        if (row.baud == baud) {
            speed = row.speed;
            return true;
        }
    return false;
}

int open_serial(std::string& error)
{
    const int fd = open(board->device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return -1;
    }
    termios tio{};
    speed_t speed = B115200;
    baud_constant(board->baud, speed);
    if (tcgetattr(fd, &tio) != 0) {
        error = std::string("not a serial device: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void drop_connection()
{
    if (board->fd >= 0)
        close(board->fd);
    board->fd = -1;
    board->address = board->read_timeout = -1;
}

board_status connection_failed(const std::string& what)
{
    notice(where() + ": " + what);
    drop_connection();
    board->lost = true;
    return board_status::failed;
}

board_status send_text(const std::string& text, transfer& t)
{
    std::string error;
    if (!t.write_all(board->fd, text.data(), text.size(), error))
        return connection_failed(error + "; the next transfer reconnects");
    return board_status::ok;
}

board_status connect_adapter(transfer& t)
{
    if (board->fd >= 0)
        return board_status::ok;
    std::string error;
    board->fd = board->serial ? open_serial(error) : t.connect(board->host, error);
    if (board->fd < 0)
        return connection_failed(error + "; the next transfer tries again");
    const board_status st = send_text("++mode 1\n++auto 0\n++eoi 1\n++eos 3\n++eot_enable 1\n++eot_char " +
                                          std::to_string(EOT_MARK) + "\n",
                                      t);
    if (st == board_status::ok && board->lost)
        notice(where() + ": connected again");
    board->lost = st != board_status::ok;
    return st;
}

// Connects if needed, drops what an earlier reply left and selects
// `address`. A connection the adapter has closed since the last transfer
// (a restart) is noticed here and made again at once. So is one on which
// bytes came that no read asked for, but for a late eot mark: a reply sent
// twice, or one still flowing, would otherwise reach the next read, since
// nothing in the stream tells one reply from the next.
board_status prepare(int address, transfer& t)
{
    std::string drained, error;
    const int state = board->fd >= 0 ? t.drain(board->fd, drained, error) : 1;
    if (state == 0)
        return connection_failed("the adapter keeps sending (" + t.why() + "); the next transfer reconnects");
    if (state < 0) {
        notice(where() + ": connection lost; connecting again");
        drop_connection();
        board->lost = true;
    } else if (drained.find_first_not_of(static_cast<char>(EOT_MARK)) != std::string::npos) {
        notice(where() + ": " + std::to_string(drained.size()) + " bytes came that no read asked for; connecting again");
        drop_connection();
    }
    board_status st = connect_adapter(t);
    if (st != board_status::ok)
        return st;
    if (address >= 0 && address != board->address) {
        st = send_text("++addr " + std::to_string(address) + "\n", t);
        if (st == board_status::ok)
            board->address = address;
    }
    return st;
}

bool prologix_open(const board_config& config, std::string& error)
{
    auto made = std::make_unique<state>();
    const std::string& address = config.address;
    if (address.empty()) {
        error = "BOARD = prologix needs ADDRESS = host[:port] or a serial device such as /dev/ttyUSB0";
        return false;
    }
    if (address[0] == '/') {
        made->serial = true;
        made->device = address;
        const auto colon = address.rfind(':');
        if (colon != std::string::npos) {
            made->device = address.substr(0, colon);
            const std::string digits = address.substr(colon + 1);
            char* end = nullptr;
            made->baud = static_cast<unsigned>(std::strtoul(digits.c_str(), &end, 10));
            speed_t speed;
            if (digits.empty() || *end != '\0' || !baud_constant(made->baud, speed)) {
                error = "ADDRESS = " + address + ": baud rate \"" + digits +
                        "\" is not one of 9600, 19200, 38400, 57600, 115200, 230400";
                return false;
            }
        }
    } else {
        std::string host;
        unsigned port = 0;
        if (!net_split_host_port(address, TCP_PORT, host, port, error) ||
            !net_resolve(host, port, made->host, error)) {
            error = "ADDRESS = " + address + ": " + error;
            return false;
        }
    }
    board = std::move(made);
    return true;
}

void prologix_close()
{
    if (board)
        drop_connection();
    board.reset();
}

board_status prologix_interface_clear(int, transfer& t)
{
    const board_status st = prepare(-1, t);
    return st != board_status::ok ? st : send_text("++ifc\n", t);
}

board_status prologix_device_clear(int address, transfer& t)
{
    const board_status st = prepare(address, t);
    return st != board_status::ok ? st : send_text("++clr\n", t);
}

board_status prologix_write(int address, const unsigned char* data, std::size_t length, transfer& t)
{
    const board_status st = prepare(address, t);
    if (st != board_status::ok)
        return st;
    return send_text(prologix_escape(std::string(reinterpret_cast<const char*>(data), length)) + "\n", t);
}

// A read ends with its transfer however the adapter trickles or floods; once
// the sink has stopped, the rest of the reply is read and dropped up to its
// end within the same transfer (the drain), so that it cannot pass for the
// next reply; a reply whose end does not come in time fails the read. A
// reply the adapter may still be sending when the transfer ends goes with
// the connection: the next transfer makes a new one.
board_status prologix_read(int address, board_sink sink, void* context, transfer& t)
{
    board_status st = prepare(address, t);
    // The adapter's own wait per byte; beyond its range the host's deadline
    // still holds, but the adapter may have given up before it.
    const int adapter_timeout = std::clamp(static_cast<int>(std::lround(t.timeout_ms())), 1, ADAPTER_TIMEOUT_MAX);
    if (st == board_status::ok && adapter_timeout != board->read_timeout) {
        st = send_text("++read_tmo_ms " + std::to_string(adapter_timeout) + "\n", t);
        if (st == board_status::ok)
            board->read_timeout = adapter_timeout;
    }
    if (st == board_status::ok)
        st = send_text("++read eoi\n", t);
    if (st != board_status::ok)
        return st;

    prologix_eot_decoder decoder(EOT_MARK);
    std::vector<prologix_eot_decoder::event> events;
    bool wanted = true; // the sink still takes bytes
    for (;;) {
        char buffer[256];
        std::string error;
        const long n = t.read_some(board->fd, buffer, sizeof buffer, error);
        if (n < 0)
            return connection_failed(error + "; the next transfer reconnects");
        if (n == 0) {
            prologix_eot_decoder::event held;
            if (wanted && decoder.flush(held))
                sink(context, held.byte, false);
            drop_connection();
            // Also when the sink stopped on a full buffer: a reply that does
            // not end is no reply (endless text, or a flood that followed the
            // last reply), whatever its first bytes say.
            return board_status::timeout;
        }
        events.clear();
        decoder.feed(buffer, static_cast<std::size_t>(n), events);
        for (const auto& e : events) {
            const bool ends = e.eoi || e.byte == '\n';
            if (wanted)
                wanted = sink(context, e.byte, e.eoi);
            if (!wanted && ends)
                return board_status::ok;
        }
    }
}

// The adapter works through its input in order: its answer to ++ver comes
// once it has taken every line written before.
board_status prologix_sync(transfer& t)
{
    if (board->fd < 0) // the connection that took the writes is gone
        return board_status::failed;
    const board_status st = send_text("++ver\n", t);
    if (st != board_status::ok)
        return st;
    for (;;) {
        char buffer[256];
        std::string error;
        const long n = t.read_some(board->fd, buffer, sizeof buffer, error);
        if (n < 0)
            return connection_failed(error + "; the next transfer reconnects");
        if (n == 0)
            return connection_failed("no answer to ++ver: " + t.why() + "; the next transfer reconnects");
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)))
            return board_status::ok;
    }
}

void prologix_reconnect() { drop_connection(); }

} // namespace

const gpib_board prologix_board = {
    .name = "prologix",
    .simulated = false,
    .open = prologix_open,
    .close = prologix_close,
    .interface_clear = prologix_interface_clear,
    .write = prologix_write,
    .read = prologix_read,
    .device_clear = prologix_device_clear,
    .sync = prologix_sync,
    .reconnect = prologix_reconnect,
};
