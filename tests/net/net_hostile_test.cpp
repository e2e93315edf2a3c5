// Both network boards, and the links of instruments with a resource of
// their own (a SCPI socket, VXI-11 to inst0), against peers that answer,
// but never usefully: a
// Prologix adapter that sends eot marks without a reply or an instrument's
// endless carriage returns, VXI-11 gateways that
// send replies to other calls, a reply of endless fragments, or the reply one
// byte at a time. Every transfer, IFC at start-up included, must end within
// its timeout however long the peer goes on (each gives up after a few
// seconds, so that a board that follows it shows as slow, not as a hang).
// And the VXI-11 client's own RPC stream against m2-bench's gateway behind a
// proxy that answers late and in small fragments.
#include "bench/bench.h"
#include "benchsrv/bench_bus.h"
#include "benchsrv/vxi11_server.h"
#include "ieee488/ieee488.h"
#include "ieee488/start.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/settings.h"

#include "benchsrv/tests/net_peers.h"
#include "tests/net/usbtmc_stand_in.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace {

constexpr double TIMEOUT_MS = 400;
// What a transfer may take beyond its timeout on a loaded machine.
constexpr double SLACK_MS = 600;
// How long a hostile peer keeps going on one connection.
constexpr double HOSTILE_FOR_MS = 4000;

// One connection of a peer: what the board sent so far, and the way back.
class peer_link {
public:
    explicit peer_link(int fd) : fd_(fd) {}
    std::string in;

    // Waits `ms`, taking what the board sends; false once the board has gone
    // or the peer's time is up.
    bool wait(int ms)
    {
        const double until = clock_real_ms() + ms;
        for (double now = clock_real_ms(); now < until; now = clock_real_ms()) {
            if (now > end_)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(until - now) + 1) > 0) {
                char buffer[512];
                const ssize_t n = read(fd_, buffer, sizeof buffer);
                if (n <= 0)
                    return false;
                in.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return clock_real_ms() <= end_;
    }
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0; }

private:
    int fd_;
    double end_ = clock_real_ms() + HOSTILE_FOR_MS;
};

class hostile_peer {
public:
    using behaviour = std::function<void(peer_link&)>;
    explicit hostile_peer(behaviour act)
    {
        std::string error;
        listener_.listen("127.0.0.1", 0, error);
        listener_.start([act](int fd) {
            peer_link link(fd);
            act(link);
        });
    }
    unsigned port() const { return listener_.port(); }

private:
    tcp_listener listener_;
};

std::string word(uint32_t value)
{
    const uint32_t net = htonl(value);
    return std::string(reinterpret_cast<const char*>(&net), sizeof net);
}

uint32_t word_at(const std::string& bytes, std::size_t at)
{
    uint32_t net = 0;
    std::memcpy(&net, bytes.data() + at, sizeof net);
    return ntohl(net);
}

// Takes one whole call record from what the board sent: its xid.
bool take_call(std::string& in, uint32_t& xid)
{
    if (in.size() < 8)
        return false;
    const std::size_t length = word_at(in, 0) & 0x7fffffff;
    if (in.size() < 4 + length)
        return false;
    xid = word_at(in, 4);
    in.erase(0, 4 + length);
    return true;
}

// An accepted, successful reply to `xid` carrying a Create_LinkResp (error
// 0, lid 1, abort port 0, maxRecvSize 1024), without its record mark: the
// only call these gateways ever get to answer is create_link.
std::string link_reply(uint32_t xid)
{
    return word(xid) + word(1) + word(0) + word(0) + word(0) + word(0) + word(0) + word(1) + word(0) + word(1024);
}

std::string fragment(const std::string& payload, bool last)
{
    return word((last ? 0x80000000u : 0) | static_cast<uint32_t>(payload.size())) + payload;
}

void eot_marks_only(peer_link& c)
{
    bool reading = false;
    while (c.wait(50)) {
        if (c.in.find("++read eoi\n") != std::string::npos)
            reading = true;
        if (reading)
            c.send("\x04");
    }
}

// An instrument stuck sending carriage returns: the controller drops each.
void carriage_returns_only(peer_link& c)
{
    bool reading = false;
    while (c.wait(50)) {
        if (c.in.find("++read eoi\n") != std::string::npos)
            reading = true;
        if (reading)
            c.send("\r");
    }
}

// The same, as fast as the socket takes them.
void carriage_return_flood(peer_link& c)
{
    while (c.in.find("++read eoi\n") == std::string::npos)
        if (!c.wait(20))
            return;
    const std::string returns(4096, '\r');
    while (c.send(returns) && c.wait(0)) {
    }
}

void replies_to_other_calls(peer_link& c)
{
    uint32_t xid = 0;
    bool called = false;
    while (c.wait(100)) {
        while (take_call(c.in, xid))
            called = true;
        if (called)
            c.send(fragment(link_reply(xid + 1000), true));
    }
}

// Replies to other calls, as fast as the socket takes them.
void flood_of_other_calls(peer_link& c)
{
    uint32_t xid = 0;
    while (c.wait(20) && !take_call(c.in, xid)) {
    }
    std::string flood;
    for (int n = 0; n < 64; ++n)
        flood += fragment(link_reply(xid + 1000 + static_cast<uint32_t>(n)), true);
    while (c.send(flood) && c.wait(0)) {
    }
}

void endless_fragments(peer_link& c)
{
    uint32_t xid = 0;
    while (c.wait(20) && !take_call(c.in, xid)) {
    }
    c.send(fragment(link_reply(xid).substr(0, 16), false));
    while (c.wait(100))
        c.send(fragment(std::string(4, '\0'), false));
}

void one_byte_at_a_time(peer_link& c)
{
    uint32_t xid = 0;
    for (;;) {
        while (!take_call(c.in, xid))
            if (!c.wait(20))
                return;
        for (const char byte : fragment(link_reply(xid), true))
            if (!c.send(std::string(1, byte)) || !c.wait(300))
                return;
    }
}

// Takes one whole call record: its xid and procedure.
bool take_call(std::string& in, uint32_t& xid, uint32_t& procedure)
{
    if (in.size() < 28)
        return false;
    procedure = word_at(in, 24);
    return take_call(in, xid);
}

// An instrument that answers one byte every 300 ms and never ends its reply.
constexpr int TRICKLE_MS = 300;

void prologix_trickle(peer_link& c)
{
    while (c.wait(20))
        if (c.in.find("++read eoi\n") != std::string::npos)
            break;
    while (c.send("7") && c.wait(TRICKLE_MS)) {
    }
}

// Answers create_link calls until a call of another procedure comes: its
// xid. False when the client went away.
bool next_device_call(peer_link& c, uint32_t& xid)
{
    constexpr uint32_t CREATE_LINK = 10;
    for (;;) {
        uint32_t procedure = 0;
        while (!take_call(c.in, xid, procedure))
            if (!c.wait(20))
                return false;
        if (procedure != CREATE_LINK)
            return true;
        c.send(fragment(link_reply(xid), true));
    }
}

// An accepted reply's header: xid, REPLY, MSG_ACCEPTED, a null verifier, SUCCESS.
std::string accepted(uint32_t xid) { return word(xid) + word(1) + word(0) + word(0) + word(0) + word(0); }

// A gateway that answers each device_read with one byte and no reason, which
// asks the client to read again, 300 ms after the call.
void vxi11_trickle(peer_link& c)
{
    uint32_t xid = 0;
    while (next_device_call(c, xid) && c.wait(TRICKLE_MS)) {
        // Device_ReadResp {error 0, reason 0, data "7"}; a write is answered
        // as taken whole, the same words read as a size.
        c.send(fragment(accepted(xid) + word(0) + word(0) + word(1) + std::string("7\0\0\0", 4), true));
    }
}

// A SCPI socket instrument that waits for the query and then floods
// carriage returns (which the controller drops), trickles them, hangs up,
// or takes the query and never answers.
bool socket_query_came(peer_link& c)
{
    while (c.in.find("?\n") == std::string::npos)
        if (!c.wait(20))
            return false;
    return true;
}

void socket_carriage_return_flood(peer_link& c)
{
    const std::string returns(4096, '\r');
    if (socket_query_came(c))
        while (c.send(returns) && c.wait(0)) {
        }
}

void socket_carriage_returns_only(peer_link& c)
{
    if (socket_query_came(c))
        while (c.send("\r") && c.wait(50)) {
        }
}

void socket_hangs_up(peer_link& c) { socket_query_came(c); }

void socket_never_answers(peer_link& c)
{
    while (c.wait(100)) {
    }
}

// A SCPI socket instrument that answers a query one byte every 300 ms.
void socket_trickle(peer_link& c)
{
    if (socket_query_came(c))
        while (c.send("7") && c.wait(TRICKLE_MS)) {
        }
}

// Starts the library with address 22 on a trickling talker: the board
// `name`, or (socket) a SCPI socket of its own; the socket's query is sent.
void start_trickling(const std::string& name, const hostile_peer& peer, double timeout_ms)
{
    board_config config;
    config.board = name == "socket" ? "sim" : name;
    config.address = "127.0.0.1:" + std::to_string(peer.port());
    config.timeout_ms = timeout_ms;
    if (name == "socket")
        config.resources[22] = "TCPIP::127.0.0.1::" + std::to_string(peer.port()) + "::SOCKET";
    std::string error;
    ASSERT_TRUE(ieee488_start_board(*ieee488_find_board(config.board), config, error)) << error;
    int16_t sent = -1;
    if (name == "socket")
        IEEE488_SEND(22, "?", -1, sent);
}

hostile_peer::behaviour trickle_of(const std::string& name)
{
    return name == "prologix" ? prologix_trickle : name == "vxi11" ? vxi11_trickle : socket_trickle;
}

// A gateway that answers each device_read at once with error 15, I/O
// timeout, as one does whose own timeout is shorter than the client's.
void vxi11_instant_io_timeout(peer_link& c)
{
    constexpr uint32_t IO_TIMEOUT = 15;
    uint32_t xid = 0;
    while (next_device_call(c, xid)) // Device_ReadResp {error 15, reason 0, no data}
        c.send(fragment(accepted(xid) + word(IO_TIMEOUT) + word(0) + word(0), true));
}

struct hostile_case {
    const char* name;
    const char* board;
    void (*act)(peer_link&);
    // With a resource (%u the peer's port), address 22 is reached through
    // it, and the board is the simulated one.
    const char* resource = nullptr;
};

void PrintTo(const hostile_case& c, std::ostream* out) { *out << c.name; }

struct HostilePeers : ::testing::TestWithParam<hostile_case> {
    notices seen;
    void TearDown() override { ieee488_stop(); }
};

TEST_P(HostilePeers, EveryTransferEndsWithinItsTimeout)
{
    const hostile_case& c = GetParam();
    hostile_peer peer(c.act);
    board_config config;
    config.board = c.board;
    config.address = "127.0.0.1:" + std::to_string(peer.port());
    config.timeout_ms = TIMEOUT_MS;
    if (c.resource) {
        char resource[128];
        std::snprintf(resource, sizeof resource, c.resource, peer.port());
        config.resources[22] = resource;
    }
    std::string error;
    ASSERT_TRUE(ieee488_start_board(*ieee488_find_board(c.board), config, error)) << error;

    stopwatch ifc;
    IEEE488_INITIALIZE(16, 0);
    const double ifc_ms = ifc.ms();
    stopwatch send;
    int16_t status = -1;
    IEEE488_SEND(22, "?", -1, status);
    const double send_ms = send.ms();
    stopwatch enter;
    char reply[81];
    int16_t length = -1, read_status = -1;
    IEEE488_ENTER(reply, 80, length, 22, read_status);
    const double enter_ms = enter.ms();
    std::printf("%s: initialise %.0f ms, send %.0f ms, read %.0f ms (timeout %.0f ms)\n", c.name, ifc_ms, send_ms,
                enter_ms, TIMEOUT_MS);

    EXPECT_LT(ifc_ms, TIMEOUT_MS + SLACK_MS);
    EXPECT_LT(send_ms, TIMEOUT_MS + SLACK_MS);
    EXPECT_LT(enter_ms, TIMEOUT_MS + SLACK_MS);
    EXPECT_EQ(read_status, 8);
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(seen.all().empty()) << "the operator is told";
}

INSTANTIATE_TEST_SUITE_P(Peers, HostilePeers,
                         ::testing::Values(hostile_case{"PrologixEotMarksOnly", "prologix", eot_marks_only},
                                           hostile_case{"PrologixCarriageReturnsOnly", "prologix",
                                                        carriage_returns_only},
                                           hostile_case{"PrologixCarriageReturnFlood", "prologix",
                                                        carriage_return_flood},
                                           hostile_case{"Vxi11RepliesToOtherCalls", "vxi11", replies_to_other_calls},
                                           hostile_case{"Vxi11FloodOfOtherCalls", "vxi11", flood_of_other_calls},
                                           hostile_case{"Vxi11EndlessFragments", "vxi11", endless_fragments},
                                           hostile_case{"Vxi11OneByteAtATime", "vxi11", one_byte_at_a_time},
                                           hostile_case{"InstrRepliesToOtherCalls", "sim", replies_to_other_calls,
                                                        "TCPIP::127.0.0.1:%u::INSTR"},
                                           hostile_case{"InstrFloodOfOtherCalls", "sim", flood_of_other_calls,
                                                        "TCPIP::127.0.0.1:%u::INSTR"},
                                           hostile_case{"InstrEndlessFragments", "sim", endless_fragments,
                                                        "TCPIP::127.0.0.1:%u::INSTR"},
                                           hostile_case{"InstrOneByteAtATime", "sim", one_byte_at_a_time,
                                                        "TCPIP::127.0.0.1:%u::INSTR"},
                                           hostile_case{"SocketCarriageReturnFlood", "sim",
                                                        socket_carriage_return_flood, "TCPIP::127.0.0.1::%u::SOCKET"},
                                           hostile_case{"SocketCarriageReturnsOnly", "sim",
                                                        socket_carriage_returns_only, "TCPIP::127.0.0.1::%u::SOCKET"},
                                           hostile_case{"SocketHangsUp", "sim", socket_hangs_up,
                                                        "TCPIP::127.0.0.1::%u::SOCKET"},
                                           hostile_case{"SocketNeverAnswers", "sim", socket_never_answers,
                                                        "TCPIP::127.0.0.1::%u::SOCKET"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A talker that trickles a reply without end holds one read no longer than
// its timeout (plus, on the prologix board, the time to connect and set the
// adapter up); the bytes that came are kept, with status 8.
TEST(HostileTalker, ATricklingReplyEndsAtTheTimeout)
{
    for (const char* name : {"prologix", "vxi11", "socket"}) {
        SCOPED_TRACE(name);
        notices seen;
        hostile_peer peer(trickle_of(name));
        board_config config;
        config.timeout_ms = 1000;
        start_trickling(name, peer, config.timeout_ms);
        stopwatch enter;
        char reply[81];
        int16_t length = -1, status = -1;
        IEEE488_ENTER(reply, 80, length, 22, status);
        const double enter_ms = enter.ms();
        std::printf("%s: a reply of one byte per %d ms ends after %.0f ms with %d bytes (timeout %.0f ms)\n", name,
                    TRICKLE_MS, enter_ms, length, config.timeout_ms);
        EXPECT_LT(enter_ms, config.timeout_ms + SLACK_MS);
        EXPECT_EQ(status, 8);
        EXPECT_GE(length, 1) << "what came is kept";
        EXPECT_EQ(std::string(reply, static_cast<std::size_t>(std::max<int16_t>(length, 0))),
                  std::string(static_cast<std::size_t>(std::max<int16_t>(length, 0)), '7'));
        ieee488_stop();
    }
}

// A SCPI socket instrument that answers a query with digits without end:
// the count fills at once, but a reply that never ends is no reply.
void socket_endless_digits(peer_link& c)
{
    const std::string digits(4096, '7');
    if (socket_query_came(c))
        while (c.send(digits) && c.wait(0)) {
        }
}

TEST(HostileTalker, ASocketReplyThatNeverEndsIsNoReply)
{
    notices seen;
    hostile_peer peer(socket_endless_digits);
    start_trickling("socket", peer, 1000);
    stopwatch enter;
    char reply[81];
    int16_t length = -1, status = -1;
    IEEE488_ENTER(reply, 80, length, 22, status);
    EXPECT_LT(enter.ms(), 1000 + SLACK_MS);
    EXPECT_EQ(status, 8) << "a full count does not make endless text a reply";
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(std::max<int16_t>(length, 0))), std::string(80, '7'))
        << "what came is kept";
    ieee488_stop();
}

struct exited {
    int status;
};
[[noreturn]] void throw_exit(int status) { throw exited{status}; }

// A stop request ends a read that neither its deadline nor its byte budget
// would end for a long time (a trickling reply, TIMEOUT 20 s) at once, and
// the stop then follows.
TEST(HostileTalker, AStopEndsAReadAtOnce)
{
    for (const char* name : {"prologix", "vxi11", "socket"}) {
        SCOPED_TRACE(name);
        notices seen;
        process_set_exit_handler(throw_exit);
        hostile_peer peer(trickle_of(name));
        start_trickling(name, peer, 20000);
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            process_request_stop(SIGTERM);
        });
        stopwatch enter;
        char reply[81];
        int16_t length = -1, status = -1;
        int exit_status = 0;
        try {
            IEEE488_ENTER(reply, 80, length, 22, status);
        } catch (const exited& e) {
            exit_status = e.status;
        }
        const double enter_ms = enter.ms();
        stopper.join();
        std::printf("%s: a stop 200 ms into a trickling read ended it after %.0f ms\n", name, enter_ms);
        EXPECT_EQ(exit_status, 128 + SIGTERM) << "the stop follows the read at once";
        EXPECT_LT(enter_ms, 200 + SLACK_MS);
        ieee488_stop();
    }
}

// The gateway gave up long before the station's TIMEOUT: the notice says so,
// not that the instrument was silent for the whole TIMEOUT.
TEST(HostileTalker, AGatewaysEarlyIoTimeoutIsToldAsTheGatewaysOwn)
{
    notices seen;
    hostile_peer peer(vxi11_instant_io_timeout);
    board_config config;
    config.board = "vxi11";
    config.address = "127.0.0.1:" + std::to_string(peer.port());
    config.timeout_ms = 1000;
    std::string error;
    ASSERT_TRUE(ieee488_start_board(*ieee488_find_board("vxi11"), config, error)) << error;
    char reply[81];
    int16_t length = -1, status = -1;
    IEEE488_ENTER(reply, 80, length, 22, status);
    EXPECT_EQ(status, 8);
    EXPECT_TRUE(seen.any_with("GPIB: address 22 sent nothing: the board gave up after ")) << seen.joined();
    EXPECT_TRUE(seen.any_with("(TIMEOUT 1 s)")) << seen.joined();
    EXPECT_FALSE(seen.any_with("within 1 s")) << seen.joined();
    ieee488_stop();
}

// A Prologix adapter (or a SCPI socket instrument) that holds the reply of
// the first read (query) past the host's timeout and sends it, on the same
// connection, just before the reply of the next one. The second reading is
// its own or a failure, never the first one's.
class late_reply_adapter {
public:
    // `trigger`: what asks for a reply; `ending`: what ends one.
    explicit late_reply_adapter(std::string trigger = "++read eoi\n", std::string ending = "\r\n\x04")
        : trigger_(std::move(trigger)), ending_(std::move(ending))
    {
        std::string error;
        listener_.listen("127.0.0.1", 0, error);
        listener_.start([this](int fd) { serve(fd, ++connections_); });
    }
    unsigned port() const { return listener_.port(); }

private:
    void serve(int fd, int connection)
    {
        peer_link c(fd);
        for (;;) {
            const auto at = c.in.find(trigger_);
            if (at == std::string::npos) {
                if (!c.wait(20))
                    return;
                continue;
            }
            c.in.erase(0, at + trigger_.size());
            std::lock_guard lock(mutex_);
            const std::string own = "+" + std::to_string(++reads_) + ".0" + ending_;
            if (reads_ == 1) {
                held_ = own;
                held_on_ = connection;
            } else if (held_on_ == connection) {
                c.send(held_ + own);
                held_on_ = 0;
            } else {
                c.send(own);
            }
        }
    }

    std::string trigger_, ending_;
    tcp_listener listener_;
    std::mutex mutex_;
    std::atomic<int> connections_{0};
    int reads_ = 0;
    std::string held_;
    int held_on_ = 0;
};

TEST(HostileTalker, AReplyHeldPastItsTimeoutIsNeverTheNextReading)
{
    notices seen;
    late_reply_adapter adapter;
    board_config config;
    config.board = "prologix";
    config.address = "127.0.0.1:" + std::to_string(adapter.port());
    config.timeout_ms = TIMEOUT_MS;
    std::string error;
    ASSERT_TRUE(ieee488_start_board(*ieee488_find_board("prologix"), config, error)) << error;
    char reply[81];
    int16_t length = -1, status = -1;
    IEEE488_ENTER(reply, 80, length, 22, status);
    EXPECT_EQ(status, 8) << "the first reply is held";
    IEEE488_ENTER(reply, 80, length, 22, status);
    EXPECT_NE(std::string(reply), "+1.0") << "the late reply was taken for the next one";
    if (status == 0) {
        EXPECT_EQ(std::string(reply), "+2.0");
    }
    ieee488_stop();
}

// The same for a SCPI socket instrument: each query on the connection that
// held the first reply, or on a fresh one, and its reading.
TEST(HostileTalker, ASocketReplyHeldPastItsTimeoutIsNeverALaterReading)
{
    notices seen;
    late_reply_adapter instrument("?\n", "\r\n");
    board_config config;
    config.timeout_ms = TIMEOUT_MS;
    config.resources[22] = "TCPIP::127.0.0.1::" + std::to_string(instrument.port()) + "::SOCKET";
    std::string error;
    ASSERT_TRUE(ieee488_start_board(sim_board, config, error)) << error;
    char reply[81];
    int16_t length = -1, status = -1, sent = -1;
    IEEE488_SEND(22, "?", -1, sent);
    IEEE488_ENTER(reply, 80, length, 22, status);
    EXPECT_EQ(status, 8) << "the first reply is held";
    for (int query = 2; query <= 4; ++query) {
        IEEE488_SEND(22, "?", -1, sent);
        EXPECT_EQ(sent, 0);
        IEEE488_ENTER(reply, 80, length, 22, status);
        EXPECT_NE(std::string(reply), "+1.0") << "the late reply was taken for a later one";
        EXPECT_EQ(status, 0) << query;
        EXPECT_EQ(std::string(reply), "+" + std::to_string(query) + ".0");
    }
    ieee488_stop();
}

// A USB instrument (a stand-in for the kernel's device: no USB instrument
// here) that never answers, floods, goes away, or answers a query only
// after its read has timed out: each read ends within its timeout with no
// reading, and a late reply, waiting when the next query goes (a second
// after the first, the reply 600 ms after it), is never taken for the next
// query's. A flood
// of carriage returns comes as messages, each ended, as the driver's reads
// are: an empty reply, but at once.
TEST(HostileTalker, UsbInstrumentsEndEveryReadWithinItsTimeout)
{
    std::string error;
    ASSERT_TRUE(bench_start(error)) << error;
    bench_bus bus;
    const struct {
        const char* name;
        usbtmc_stand_in::mode mode;
        int16_t status; // of the first read
    } cases[] = {
        {"silent", usbtmc_stand_in::mode::silent, 8},
        {"flood", usbtmc_stand_in::mode::flood, 0},
        {"hangs up", usbtmc_stand_in::mode::hangs_up, 8},
        {"late", usbtmc_stand_in::mode::late, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notices seen;
        usbtmc_stand_in instrument(bus, 22, c.mode);
        board_config config;
        config.timeout_ms = TIMEOUT_MS;
        config.resources[22] = instrument.resource();
        ASSERT_TRUE(ieee488_start_board(sim_board, config, error)) << error;
        char reply[81];
        int16_t length = -1, status = -1, sent = -1;
        IEEE488_SEND(22, "*IDN?", -1, sent);
        stopwatch enter;
        IEEE488_ENTER(reply, 80, length, 22, status);
        const double enter_ms = enter.ms();
        std::printf("USB instrument that is %s: read ended after %.0f ms (timeout %.0f ms)\n", c.name, enter_ms,
                    TIMEOUT_MS);
        EXPECT_LT(enter_ms, TIMEOUT_MS + SLACK_MS);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(length, 0);
        EXPECT_TRUE(status == 0 || !seen.all().empty()) << "the operator is told";
        if (c.mode == usbtmc_stand_in::mode::late)
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * usbtmc_stand_in::LATE_MS - 200));
        stopwatch next;
        IEEE488_SEND(22, "?", -1, sent);
        IEEE488_ENTER(reply, 80, length, 22, status);
        EXPECT_LT(next.ms(), 2 * (TIMEOUT_MS + SLACK_MS));
        EXPECT_EQ(std::string(reply).find("M2 BENCH"), std::string::npos) << "a late reply taken for the next";
        if (c.mode == usbtmc_stand_in::mode::late) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(std::string(reply), "+0.00000E+00") << "the next query's own reply";
        }
        ieee488_stop();
    }
}

// Between the board and m2-bench's gateway: passes the calls on, and hands
// each reply back in fragments of 5 bytes, a send each, the first reply of
// all (on whichever connection) only after the board has given up on it.
class reframing_proxy {
public:
    reframing_proxy(unsigned gateway_port, double first_delay_ms)
    {
        std::string error;
        listener_.listen("127.0.0.1", 0, error);
        listener_.start([this, gateway_port, first_delay_ms](int client) {
            net_address at;
            std::string error;
            net_resolve("127.0.0.1", gateway_port, at, error);
            const int gateway = net_connect(at, clock_real_ms() + 1000, error);
            if (gateway >= 0)
                relay(client, gateway, first_delay_ms);
            close(gateway);
        });
    }
    unsigned port() const { return listener_.port(); }

private:
    void relay(int client, int gateway, double first_delay_ms)
    {
        std::string replies;
        for (;;) {
            pollfd p[2] = {{client, POLLIN, 0}, {gateway, POLLIN, 0}};
            if (poll(p, 2, 1000) <= 0)
                continue;
            char buffer[4096];
            if (p[0].revents) {
                const ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0 || ::send(gateway, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
            if (p[1].revents) {
                const ssize_t n = read(gateway, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                replies.append(buffer, static_cast<std::size_t>(n));
            }
            // The gateway sends each reply as one fragment.
            while (replies.size() >= 4 && replies.size() >= 4 + (word_at(replies, 0) & 0x7fffffff)) {
                const std::string reply = replies.substr(4, word_at(replies, 0) & 0x7fffffff);
                replies.erase(0, 4 + reply.size());
                if (first_.exchange(false))
                    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(first_delay_ms));
                for (std::size_t at = 0; at < reply.size(); at += 5) {
                    const std::string piece = fragment(reply.substr(at, 5), at + 5 >= reply.size());
                    ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }
    }

    tcp_listener listener_;
    std::atomic<bool> first_{true};
};

// A call whose reply came after it gave up costs only that call: its
// connection goes, so the late reply is never taken for a later call's; and
// replies in many fragments, read a few bytes at a time, are taken whole.
TEST(Vxi11Stream, LateAndFragmentedRepliesKeepTheStreamInStep)
{
    notices seen;
    settings_clear();
    std::string error;
    ASSERT_TRUE(bench_start(error)) << error;
    bench_bus bus;
    vxi11_server gateway(bus);
    ASSERT_TRUE(gateway.listen("127.0.0.1", 0, error)) << error;
    gateway.start();
    reframing_proxy proxy(gateway.port(), TIMEOUT_MS + 200);
    board_config config;
    config.board = "vxi11";
    config.address = "127.0.0.1:" + std::to_string(proxy.port());
    config.timeout_ms = TIMEOUT_MS;
    ASSERT_TRUE(ieee488_start_board(*ieee488_find_board("vxi11"), config, error)) << error;

    IEEE488_INITIALIZE(16, 0);
    EXPECT_TRUE(seen.any_with("no answer within the timeout")) << seen.joined();
    seen.clear();
    int16_t status = -1;
    IEEE488_SEND(5, "VOLT 1;CURR 0.5", -1, status);
    EXPECT_EQ(status, 0);
    IEEE488_SEND(5, "CURR?", -1, status);
    EXPECT_EQ(status, 0);
    char reply[81];
    int16_t length = -1;
    IEEE488_ENTER(reply, 80, length, 5, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(std::max<int16_t>(length, 0))), "+5.00000E-01");
    EXPECT_TRUE(seen.all().empty()) << seen.joined();
    ieee488_stop();
}

} // namespace
