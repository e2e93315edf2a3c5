// The peers speak just enough of each protocol to be believed: the VXI-11
// one parses each call record and answers with records of its own making,
// the Prologix one splits the host stream into commands and data lines
// (prologix_codec.h). Behind each sits one instrument that answers the
// query "Q<n>" with its own reply and keeps replies in an output queue
// until they are read or a device clear drops them, as a meter that holds a
// late reply does. Each connection is served on a thread of its own
// (tcp_listener); the instrument and the dice are shared by them.
#include "tests/net/random_peers.h"

#include "benchsrv/tcp_listener.h"
#include "ieee488/ieee488.h"
#include "ieee488/prologix_codec.h"
#include "ieee488/start.h"
#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/process.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace {

constexpr int METER = 22;
constexpr std::size_t VIOLATIONS_KEPT = 10;

std::string reply_of(unsigned long n) { return "+" + std::to_string(n) + ".125E-03"; }

// The instrument behind the peer: "Q<n>" queues reply n; a read takes the
// oldest reply; a device clear drops them all.
class instrument {
public:
    void take_message(const std::string& message)
    {
        if (message.size() < 2 || message[0] != 'Q')
            return;
        std::lock_guard lock(mutex_);
        output_.push_back(reply_of(std::stoul(message.substr(1))));
    }
    bool next_reply(std::string& reply)
    {
        std::lock_guard lock(mutex_);
        if (output_.empty())
            return false;
        reply = output_.front();
        output_.pop_front();
        return true;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        output_.clear();
    }

private:
    std::mutex mutex_;
    std::deque<std::string> output_;
};

// The peer's random choices, shared by its connections, and the count of
// the faults it chose.
class dice {
public:
    dice(unsigned seed, double fault_rate, double timeout_ms)
        : rng_(seed), fault_rate_(fault_rate), timeout_ms_(timeout_ms)
    {
    }

    // One of `kinds`, or "" (an answer as it should be).
    std::string fault(std::initializer_list<const char*> kinds)
    {
        std::lock_guard lock(mutex_);
        if (std::uniform_real_distribution<>(0, 1)(rng_) >= fault_rate_)
            return "";
        const std::string kind = *(kinds.begin() + std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rng_));
        ++counts_[kind];
        return kind;
    }
    double uniform(double low, double high)
    {
        std::lock_guard lock(mutex_);
        return std::uniform_real_distribution<>(low, high)(rng_);
    }
    bool coin()
    {
        std::lock_guard lock(mutex_);
        return std::uniform_int_distribution<>(0, 1)(rng_) == 1;
    }
    double timeout_ms() const { return timeout_ms_; }
    std::map<std::string, unsigned long> counts()
    {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    std::mutex mutex_;
    std::mt19937 rng_;
    double fault_rate_;
    double timeout_ms_;
    std::map<std::string, unsigned long> counts_;
};

void sleep_ms(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

// One client connection, from the peer's side.
class connection {
public:
    explicit connection(int fd) : fd_(fd) {}
    std::string in;

    // Reads more of what the client sends; false once it has gone.
    bool read_more()
    {
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        in.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0; }
    // Sends `bytes` a few at a time over `ms` in all.
    bool trickle(const std::string& bytes, double ms)
    {
        const std::size_t pieces = std::max<std::size_t>(1, bytes.size() / 3);
        for (std::size_t at = 0; at < bytes.size(); at += 3) {
            sleep_ms(ms / static_cast<double>(pieces));
            if (!send(bytes.substr(at, 3)))
                return false;
        }
        return true;
    }
    // Answers nothing more and takes what comes, until the client goes.
    void hold()
    {
        while (read_more())
            in.clear();
    }
    void drop() { shutdown(fd_, SHUT_RDWR); }
    // Ends the connection with a reset once the listener closes it.
    void reset()
    {
        const linger abort{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        shutdown(fd_, SHUT_RD);
    }

private:
    int fd_;
};

// --- VXI-11 ----------------------------------------------------------------

constexpr uint32_t LAST_FRAGMENT = 0x80000000u;
constexpr uint32_t CREATE_LINK = 10, DEVICE_WRITE = 11, DEVICE_READ = 12, DEVICE_CLEAR = 15;
constexpr uint32_t IO_TIMEOUT = 15, IO_ERROR = 17;
constexpr uint32_t REASON_END = 4;
constexpr std::size_t CALL_HEADER = 40; // xid .. empty verifier

std::string word(uint32_t value)
{
    const uint32_t net = htonl(value);
    return std::string(reinterpret_cast<const char*>(&net), sizeof net);
}

uint32_t word_at(const std::string& bytes, std::size_t at)
{
    if (at + 4 > bytes.size())
        return 0;
    uint32_t net = 0;
    std::memcpy(&net, bytes.data() + at, sizeof net);
    return ntohl(net);
}

std::string opaque(const std::string& data)
{
    return word(static_cast<uint32_t>(data.size())) + data + std::string((4 - data.size() % 4) % 4, '\0');
}

std::string record(const std::string& payload, uint32_t claimed_extra = 0)
{
    return word(LAST_FRAGMENT | static_cast<uint32_t>(payload.size() + claimed_extra)) + payload;
}

std::string accepted(uint32_t xid) { return word(xid) + word(1) + word(0) + word(0) + word(0) + word(0); }

// Takes one whole call record (all its fragments) from the client.
bool take_call(connection& c, std::string& call)
{
    call.clear();
    for (;;) {
        while (c.in.size() < 4)
            if (!c.read_more())
                return false;
        const uint32_t mark = word_at(c.in, 0);
        const std::size_t length = mark & ~LAST_FRAGMENT;
        while (c.in.size() < 4 + length)
            if (!c.read_more())
                return false;
        call += c.in.substr(4, length);
        c.in.erase(0, 4 + length);
        if (mark & LAST_FRAGMENT)
            return true;
    }
}

void serve_vxi11(int fd, instrument& meter, dice& d)
{
    connection c(fd);
    std::string call;
    while (take_call(c, call)) {
        const uint32_t xid = word_at(call, 0);
        const uint32_t procedure = word_at(call, 20);
        const std::string args = call.size() > CALL_HEADER ? call.substr(CALL_HEADER) : "";
        std::string results;
        std::string kind;
        bool held = false; // a read whose reply the meter keeps
        if (procedure == CREATE_LINK) {
            const std::size_t name_length = word_at(args, 12);
            const std::string name = args.substr(16, name_length);
            const auto comma = name.find(',');
            const uint32_t lid = comma == std::string::npos ? 100 : static_cast<uint32_t>(std::stoul(name.substr(comma + 1)));
            results = word(0) + word(lid) + word(0) + word(1024);
            kind = d.fault({"late", "duplicated", "wrong xid", "dropped", "reset"});
        } else if (procedure == DEVICE_WRITE) {
            kind = d.fault({"late", "duplicated", "wrong xid", "gateway error", "dropped", "reset"});
            const std::size_t length = word_at(args, 16);
            const std::string data = args.substr(20, length);
            if (kind == "gateway error") {
                results = word(IO_ERROR) + word(0);
            } else {
                std::string message = data;
                if (!message.empty() && message.back() == '\n')
                    message.pop_back();
                meter.take_message(message);
                results = word(0) + word(static_cast<uint32_t>(length));
            }
        } else if (procedure == DEVICE_READ) {
            kind = d.fault({"cut", "trickled", "flooded", "late", "held", "duplicated", "wrong xid", "wrong length",
                            "gateway error", "dropped", "reset"});
            std::string reply;
            if (kind == "held" || !meter.next_reply(reply)) {
                // The meter has nothing (yet): the gateway waits its io_timeout.
                held = true;
                sleep_ms(std::min<double>(word_at(args, 8), 2 * d.timeout_ms()));
                results = word(IO_TIMEOUT) + word(0) + opaque("");
            } else if (kind == "gateway error") {
                results = word(IO_ERROR) + word(0) + opaque(reply.substr(0, reply.size() / 2));
            } else {
                results = word(0) + word(REASON_END) + opaque(reply + "\r\n");
            }
        } else if (procedure == DEVICE_CLEAR) {
            kind = d.fault({"late", "duplicated", "wrong xid", "dropped", "reset"});
            if (kind.empty() || kind == "duplicated" || kind == "wrong xid" || kind == "late")
                meter.clear();
            results = word(0);
        } else { // docmd, destroy_link and the rest: no error, no data
            results = word(0) + opaque("");
        }
        const std::string answer = record(accepted(xid) + results);
        if (held || kind.empty() || kind == "gateway error") {
            if (!c.send(answer))
                return;
        } else if (kind == "cut") {
            c.send(answer.substr(0, answer.size() / 2));
            c.hold();
            return;
        } else if (kind == "trickled") {
            if (!c.trickle(answer, d.uniform(0, 2 * d.timeout_ms())))
                return;
        } else if (kind == "flooded") {
            std::string flood;
            for (uint32_t n = 1; n <= 64; ++n)
                flood += record(accepted(xid + 1000 + n) + results);
            while (c.send(flood)) {
            }
            return;
        } else if (kind == "late") {
            sleep_ms(d.timeout_ms() + d.uniform(0, 100));
            if (!c.send(answer))
                return;
        } else if (kind == "duplicated") {
            if (!c.send(answer))
                return;
            if (d.coin())
                sleep_ms(d.uniform(0, 20));
            if (!c.send(answer))
                return;
        } else if (kind == "wrong xid") {
            if (!c.send(record(accepted(xid ^ 0x5a5a5a5au) + results)))
                return;
            if (d.coin() && !c.send(answer))
                return;
        } else if (kind == "wrong length") {
            if (d.coin()) { // more claimed than sent
                c.send(record(accepted(xid) + results, 100));
                c.hold();
                return;
            }
            // less claimed than sent: the rest garbles what follows
            const std::string payload = accepted(xid) + results;
            if (!c.send(word(LAST_FRAGMENT | static_cast<uint32_t>(payload.size() - 8)) + payload))
                return;
        } else if (kind == "dropped") {
            c.drop();
            return;
        } else if (kind == "reset") {
            c.reset();
            return;
        }
    }
}

// --- the stream peers (Prologix, SCPI socket) ---------------------------------

// Sends `answer` on a stream as the fault `kind` spoils it ("" not at all);
// a cut one is `cut` alone, and with `cut_holds` nothing more comes on the
// connection. False once the connection is over.
bool send_spoiled(connection& c, dice& d, const std::string& kind, const std::string& answer, const std::string& cut,
                  bool cut_holds)
{
    if (kind.empty())
        return c.send(answer);
    if (kind == "cut") {
        if (!c.send(cut))
            return false;
        if (!cut_holds)
            return true;
        c.hold();
        return false;
    }
    if (kind == "trickled")
        return c.trickle(answer, d.uniform(0, 2 * d.timeout_ms()));
    if (kind == "flooded") {
        // CRs without end in place of the reply, or the reply and digits without end after it
        const std::string flood(4096, d.coin() ? '\r' : '7');
        if (flood[0] == '7' && !c.send(answer))
            return false;
        while (c.send(flood)) {
        }
        return false;
    }
    if (kind == "late") {
        sleep_ms(d.timeout_ms() + d.uniform(0, 100));
        return c.send(answer);
    }
    if (kind == "duplicated")
        return c.send(answer + answer);
    if (kind == "dropped")
        c.drop();
    else if (kind == "reset")
        c.reset();
    return false;
}

// --- Prologix ----------------------------------------------------------------

constexpr char EOT = 4;

void serve_prologix(int fd, instrument& meter, dice& d)
{
    connection c(fd);
    prologix_splitter splitter;
    std::vector<prologix_line> lines;
    int address = -1;
    while (c.read_more()) {
        lines.clear();
        splitter.feed(c.in.data(), c.in.size(), lines);
        c.in.clear();
        for (const auto& line : lines) {
            if (!line.command) {
                // Seldom: a lost command costs the whole exchange.
                const std::string kind = d.coin() ? "" : d.fault({"dropped", "reset"});
                if (kind == "dropped") {
                    c.drop();
                    return;
                }
                if (kind == "reset") {
                    c.reset();
                    return;
                }
                if (address == METER)
                    meter.take_message(line.text);
                continue;
            }
            if (line.text.rfind("addr ", 0) == 0) {
                address = std::stoi(line.text.substr(5));
            } else if (line.text == "clr") {
                if (address == METER)
                    meter.clear();
            } else if (line.text == "ver") {
                if (!c.send("Prologix GPIB-ETHERNET version 1.6.6.0\r\n"))
                    return;
            } else if (line.text == "read eoi") {
                const std::string kind =
                    d.fault({"cut", "trickled", "flooded", "late", "held", "duplicated", "dropped", "reset"});
                std::string reply;
                if (kind == "held" || address != METER || !meter.next_reply(reply))
                    continue; // the adapter's own wait ends without a byte
                // A cut reply: half of it, and the adapter's wait ends.
                if (!send_spoiled(c, d, kind, reply + "\r\n" + EOT, reply.substr(0, reply.size() / 2), false))
                    return;
            }
        }
    }
}

// --- SCPI socket ---------------------------------------------------------------

// An instrument on a raw socket: each line a message, each query's reply
// sent as soon as it is made, after any it still held. A socket has no
// device clear: a new connection is the instrument's, which drops what it
// held for the one before.
void serve_socket(int fd, instrument& meter, dice& d)
{
    connection c(fd);
    meter.clear();
    for (;;) {
        std::size_t end;
        while ((end = c.in.find('\n')) == std::string::npos)
            if (!c.read_more())
                return;
        const std::string message = c.in.substr(0, end);
        c.in.erase(0, end + 1);
        meter.take_message(message);
        const std::string kind = d.fault({"cut", "trickled", "flooded", "late", "held", "duplicated", "dropped", "reset"});
        if (kind == "held")
            continue; // sent before the next one's, if this connection lasts
        std::string answer, reply;
        while (meter.next_reply(reply))
            answer += reply + "\r\n";
        // A cut reply: half of it, and the instrument says nothing more.
        if (!send_spoiled(c, d, kind, answer, answer.substr(0, answer.size() / 2), true))
            return;
    }
}

// --- the client's side -------------------------------------------------------

struct exited {
    int status;
};
[[noreturn]] void throw_exit(int status) { throw exited{status}; }

class random_peer {
public:
    random_peer(const random_run_options& o) : dice_(o.seed, o.fault_rate, o.timeout_ms)
    {
        std::string error;
        listener_.listen("127.0.0.1", 0, error);
        void (*serve)(int, instrument&, dice&) = o.board == "prologix" ? serve_prologix
                                                  : o.board == "socket" ? serve_socket
                                                                        : serve_vxi11; // vxi11, instr
        listener_.start([this, serve](int fd) { serve(fd, meter_, dice_); });
    }
    unsigned port() const { return listener_.port(); }
    std::map<std::string, unsigned long> faults() { return dice_.counts(); }
    void power_on() { meter_.clear(); }

private:
    instrument meter_;
    dice dice_;
    tcp_listener listener_;
};

} // namespace

random_run_results run_random_exchanges(const random_run_options& o)
{
    random_run_results r;
    r.worst_overrun_ms = -o.timeout_ms;
    auto violation = [&r](const std::string& what) {
        if (r.violations.size() < VIOLATIONS_KEPT)
            r.violations.push_back(what);
        ++r.violation_count;
    };
    random_peer peer(o);
    board_config config;
    const std::string port = std::to_string(peer.port());
    config.board = o.board;
    config.address = "127.0.0.1:" + port;
    config.timeout_ms = o.timeout_ms;
    // The meter on a resource of its own, beside the simulated board.
    if (o.board == "instr" || o.board == "socket") {
        config.board = "sim";
        config.resources[METER] = o.board == "instr" ? "TCPIP::127.0.0.1:" + port + "::INSTR"
                                                     : "TCPIP::127.0.0.1::" + port + "::SOCKET";
    }
    std::string error;
    const gpib_board* board = ieee488_find_board(config.board);
    if (!board || !ieee488_start_board(*board, config, error)) {
        violation("the board does not start: " + error);
        return r;
    }
    notice_set_sink([](const std::string&) {}); // thousands of faults, each told
    process_set_exit_handler(throw_exit);
    std::mt19937 rng(o.seed ^ 0x9e3779b9u);
    std::atomic<double> stop_at{0};

    // One transfer, timed: its overrun past TIMEOUT, or how long after a stop it ended.
    auto timed = [&](auto&& transfer_call) {
        const double start = clock_real_ms();
        try {
            transfer_call();
        } catch (const exited&) {
            const double latency = clock_real_ms() - stop_at.load();
            ++r.stops;
            r.worst_stop_ms = std::max(r.worst_stop_ms, latency);
            if (latency > o.margin_ms)
                violation("a stop ended its transfer only after " + std::to_string(latency) + " ms");
            throw;
        }
        const double overrun = clock_real_ms() - start - o.timeout_ms;
        r.worst_overrun_ms = std::max(r.worst_overrun_ms, overrun);
        if (overrun > o.margin_ms)
            violation("a transfer ended " + std::to_string(overrun) + " ms past its TIMEOUT");
    };

    const double start = clock_real_ms();
    IEEE488_INITIALIZE(16, 0);
    for (unsigned long n = 1;; ++n) {
        if (o.exchanges && r.exchanges >= o.exchanges)
            break;
        if (o.seconds > 0 && clock_real_ms() - start >= o.seconds * 1000)
            break;
        ++r.exchanges;
        const bool stop = std::uniform_real_distribution<>(0, 1)(rng) < o.stop_rate;
        const double stop_after_ms = std::uniform_real_distribution<>(0, o.timeout_ms)(rng);
        std::thread stopper;
        bool stopped = false;
        try {
            int16_t status = 0;
            const std::string query = "Q" + std::to_string(n);
            timed([&] { IEEE488_SEND(METER, query.c_str(), -1, status); });
            if (stop)
                stopper = std::thread([&stop_at, stop_after_ms] {
                    sleep_ms(stop_after_ms);
                    stop_at = clock_real_ms();
                    process_request_stop(SIGTERM);
                });
            char reply[81];
            int16_t length = 0;
            timed([&] { IEEE488_ENTER(reply, 80, length, METER, status); });
            if (status == 0) {
                ++r.readings;
                if (reply != reply_of(n))
                    violation("query " + std::to_string(n) + " read \"" + reply + "\" with status 0, not \"" +
                              reply_of(n) + "\"");
            } else {
                ++r.failed_reads;
            }
        } catch (const exited&) {
            stopped = true;
        }
        if (stopper.joinable())
            stopper.join();
        // A stop that came after the read had ended: acted on here, not counted.
        try {
            process_check_stop();
        } catch (const exited&) {
            stopped = true;
        }
        if (stopped) {
            // The station ends at a stop, perhaps before it read a reply the
            // meter then holds. The run goes on as the next station would,
            // against a meter just switched on.
            ieee488_stop();
            peer.power_on();
            if (!ieee488_start_board(*board, config, error)) {
                violation("the board does not start again: " + error);
                break;
            }
        }
    }
    process_set_exit_handler(nullptr);
    ieee488_stop();
    notice_set_sink(nullptr);
    r.faults = peer.faults();
    return r;
}
