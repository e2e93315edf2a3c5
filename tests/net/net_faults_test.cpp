// Faults at the edges of the network for both network boards: a gateway that
// is not running at start-up, a connection dropped in the middle of a
// sequence, an instrument that does not answer, a gateway that takes the
// connection and never answers. Every transfer ends within its timeout with
// status 8, the operator gets a notice, and the next transfer reconnects.
// Each test reports the time a failing transfer took.
#include "bench/bench.h"
#include "benchsrv/bench_bus.h"
#include "benchsrv/prologix_server.h"
#include "benchsrv/vxi11_server.h"
#include "ieee488/ieee488.h"
#include "ieee488/start.h"
#include "platform/clock.h"
#include "platform/settings.h"

#include "benchsrv/tests/net_peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Runs GPIB transfers over loopback TCP against gateways that a test can start, halt and start
// again on the same port, and checks statuses, reply texts, notices and elapsed times. The
// NetFaults tests run once per board name on a fixture that starts the bench first; each test then
// brings up board and gateway in the order its fault needs. At the end the board is stopped before
// the fixture's gateway is halted. The last test needs no board and calls the connect function
// directly while a signal arrives.
constexpr double TIMEOUT_MS = 400;
// What a failed transfer may take beyond its timeout on a loaded machine.
constexpr double SLACK_MS = 600;

// One interface over two kinds of server, so that the same test body serves both boards. The peer
// is held by reference and must outlive the gateway. A kind other than "vxi11" gets the Prologix
// server.
class gateway {
public:
    gateway(const std::string& kind, gpib_peer& peer) : kind_(kind), peer_(peer) {}
    bool serve(unsigned port)
    {
        std::string error;
        if (kind_ == "vxi11") {
            vxi11_ = std::make_unique<vxi11_server>(peer_);
            if (!vxi11_->listen("127.0.0.1", port, error))
                return false;
            vxi11_->start();
        } else {
            prologix_ = std::make_unique<prologix_server>(peer_);
            if (!prologix_->listen("127.0.0.1", port, error))
                return false;
            prologix_->start();
        }
        return true;
    }
    void halt()
    {
        // Only the server that serve created is destroyed; resetting the other, empty pointer does
        // nothing. A later serve builds a new one, which is how a test brings a gateway back.
        vxi11_.reset();
        prologix_.reset();
    }

private:
    std::string kind_;
    gpib_peer& peer_;
    std::unique_ptr<vxi11_server> vxi11_;
    std::unique_ptr<prologix_server> prologix_;
};

struct NetFaults : ::testing::TestWithParam<const char*> {
    bench_bus bus;
    // Declared after the bus because it keeps a reference to it: members are built in this order
    // and destroyed in reverse.
    gateway gw{GetParam(), bus};
    notices seen;

    void SetUp() override { start_bench(""); }
    void TearDown() override
    {
        ieee488_stop();
        gw.halt();
    }

    void start_bench(const char* silent)
    {
        settings_clear();
        if (*silent)
            settings_set("bench", "silent", silent);
        std::string error;
        ASSERT_TRUE(bench_start(error)) << error;
    }

    void start_board(unsigned port)
    {
        board_config config;
        config.board = GetParam();
        config.address = "127.0.0.1:" + std::to_string(port);
        config.timeout_ms = TIMEOUT_MS;
        std::string error;
        ASSERT_TRUE(ieee488_start_board(*ieee488_find_board(GetParam()), config, error)) << error;
    }

    static int16_t send(int address, const char* text)
    {
        // Starts at -1, so a call that never sets the status cannot pass for success (0) or
        // failure (8).
        int16_t status = -1;
        IEEE488_SEND(static_cast<int16_t>(address), text, -1, status);
        return status;
    }
    static int16_t enter(int address, std::string& text)
    {
        char buffer[81];
        int16_t length = -1, status = -1;
        IEEE488_ENTER(buffer, 80, length, static_cast<int16_t>(address), status);
        text.assign(buffer, static_cast<std::size_t>(length));
        return status;
    }

    void report(const char* fault, double ms)
    {
        RecordProperty(fault, std::to_string(static_cast<int>(ms)));
        std::printf("%s board, %s: %.0f ms (timeout %.0f ms)\n", GetParam(), fault, ms, TIMEOUT_MS);
    }

    // A full query on the supply, which answers at once.
    void expect_working()
    {
        // The current set here is what the query below must return, 0.5 as +5.00000E-01, so a
        // match shows that both sends and the read got through.
        EXPECT_EQ(send(5, "VOLT 1;CURR 0.5"), 0);
        EXPECT_EQ(send(5, "CURR?"), 0);
        std::string reply;
        EXPECT_EQ(enter(5, reply), 0);
        EXPECT_EQ(reply, "+5.00000E-01");
    }
};

TEST_P(NetFaults, GatewayDownAtStartUpThenUp)
{
    const unsigned port = free_port();
    start_board(port);
    stopwatch init;
    IEEE488_INITIALIZE(16, 0);
    EXPECT_TRUE(seen.any_with("cannot connect")) << seen.joined();
    EXPECT_TRUE(seen.any_with("Connection refused")) << seen.joined();
    stopwatch transfer;
    EXPECT_EQ(send(22, "?"), 8);
    // Filled beforehand, so that the empty text expected below shows that the failed read returned
    // nothing.
    std::string reply = "x";
    EXPECT_EQ(enter(22, reply), 8);
    EXPECT_EQ(reply, "");
    // Both stopwatches are still running, so their difference is the time between their starts,
    // which is the initialise step: 12 ms less 9 ms gives 3 ms.
    report("gateway down: initialise", init.ms() - transfer.ms());
    report("gateway down: send and read", transfer.ms());
    EXPECT_LT(init.ms(), TIMEOUT_MS) << "a refused connection needs no timeout";

    // Same port, and the board is not started again: the next transfer has to make the connection
    // by itself.
    ASSERT_TRUE(gw.serve(port));
    seen.clear();
    expect_working();
    EXPECT_TRUE(seen.any_with("connected again")) << seen.joined();
}

TEST_P(NetFaults, ConnectionDroppedInTheMiddleOfASequence)
{
    const unsigned port = free_port();
    ASSERT_TRUE(gw.serve(port));
    start_board(port);
    IEEE488_INITIALIZE(16, 0);
    expect_working();
    EXPECT_TRUE(seen.all().empty()) << seen.joined();

    gw.halt();
    stopwatch lost;
    const int16_t first = send(5, "OUTP ON");
    std::string reply;
    const int16_t second = enter(5, reply);
    report("connection dropped: send and read", lost.ms());
    EXPECT_EQ(first, 8);
    EXPECT_EQ(second, 8);
    // One timeout for the send and one for the read, plus the slack: 1400 ms.
    EXPECT_LT(lost.ms(), 2 * TIMEOUT_MS + SLACK_MS);
    // The loss can show on the old connection or on the attempt to open a new one, so either
    // notice will do.
    EXPECT_TRUE(seen.any_with("connection lost") || seen.any_with("cannot connect")) << seen.joined();

    ASSERT_TRUE(gw.serve(port));
    seen.clear();
    expect_working();
    EXPECT_TRUE(seen.any_with("connected again")) << seen.joined();
}

TEST_P(NetFaults, InstrumentThatDoesNotAnswer)
{
    // Starts the bench a second time, now with the meter silent. The supply still answers, which
    // the end of this test relies on.
    start_bench("dmm");
    const unsigned port = free_port();
    ASSERT_TRUE(gw.serve(port));
    start_board(port);
    IEEE488_INITIALIZE(16, 0);
    EXPECT_EQ(send(22, "f1r0s1"), 0);
    EXPECT_EQ(send(22, "?"), 0);
    std::string reply = "x";
    stopwatch silent;
    EXPECT_EQ(enter(22, reply), 8);
    report("silent instrument: read", silent.ms());
    EXPECT_EQ(reply, "");
    // The lower bound, 320 ms, shows that the read really waited for the instrument instead of
    // failing early; the upper one is 1000 ms.
    EXPECT_GE(silent.ms(), 0.8 * TIMEOUT_MS);
    EXPECT_LT(silent.ms(), TIMEOUT_MS + SLACK_MS);
    EXPECT_TRUE(seen.any_with("address 22 sent nothing")) << seen.joined();
    // The link is fine: the next instrument answers at once.
    seen.clear();
    expect_working();
    EXPECT_TRUE(seen.all().empty()) << seen.joined();
}

TEST_P(NetFaults, GatewayThatNeverAnswers)
{
    mute_peer hung;
    start_board(hung.port());
    stopwatch all;
    IEEE488_INITIALIZE(16, 0);
    send(22, "?"); // a Prologix adapter takes data without a word: it cannot fail here
    std::string reply = "x";
    stopwatch read;
    EXPECT_EQ(enter(22, reply), 8);
    report("hung gateway: read", read.ms());
    report("hung gateway: initialise, send and read", all.ms());
    EXPECT_EQ(reply, "");
    EXPECT_GE(read.ms(), 0.8 * TIMEOUT_MS);
    EXPECT_LT(read.ms(), TIMEOUT_MS + SLACK_MS);
    // Three calls of at most one timeout each, plus the slack: 1800 ms.
    EXPECT_LT(all.ms(), 3 * TIMEOUT_MS + SLACK_MS);
    EXPECT_FALSE(seen.all().empty());
}

// An instrument that talks without end: bytes without LF or EOI for as long
// as it is read, for a few seconds at most.
class endless_talker : public gpib_peer {
public:
    bool write(int, const std::string&, bool) override { return true; }
    bool read(int, std::size_t max, int, double deadline_ms, std::string& data, bool& end) override
    {
        end = false;
        data.clear();
        // Once its time is up it behaves like a silent instrument, holding the call until the
        // deadline and then reporting no data.
        if (clock_real_ms() > stop_at_) {
            while (clock_real_ms() < deadline_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // At most 64 bytes a call and never an end mark, so the 80 characters the test asks for
        // take at least two calls.
        data.assign(std::min<std::size_t>(max, 64), 'x');
        return true;
    }
    void clear(int) override {}
    void interface_clear() override {}

private:
    // Counted from construction. Three seconds is well past the 1000 ms allowed for the read, so a
    // read that lasted as long as the talker would fail the test.
    double stop_at_ = clock_real_ms() + 3000;
};

TEST_P(NetFaults, InstrumentThatNeverStopsTalking)
{
    // Declared before the gateway that refers to it, so it is destroyed after it. The fixture's
    // own gateway is never served in this test.
    endless_talker talker;
    gateway chatty(GetParam(), talker);
    const unsigned port = free_port();
    ASSERT_TRUE(chatty.serve(port));
    start_board(port);
    IEEE488_INITIALIZE(16, 0);
    EXPECT_EQ(send(22, "?"), 0);
    stopwatch read;
    std::string reply;
    EXPECT_EQ(enter(22, reply), 8) << "a reply that never ends is no reply, though the count is full";
    report("endless talker: read", read.ms());
    EXPECT_EQ(reply, std::string(80, 'x')) << "what came is kept";
    EXPECT_LT(read.ms(), TIMEOUT_MS + SLACK_MS) << "what the talker sends after the count must not hold the read";
    // The client has to be gone before the halt is timed, because the check is that the server
    // drops a read nobody is waiting for.
    ieee488_stop();
    stopwatch halt;
    chatty.halt();
    EXPECT_LT(halt.ms(), 1000) << "a gateway stops reading for a client that has gone";
}

// Each name selects both the board in the library and the server kind in the gateway, so it has to
// be one the library can find.
INSTANTIATE_TEST_SUITE_P(Boards, NetFaults, ::testing::Values("vxi11", "prologix"));

// A signal (a window resize, a stop request) that lands while a connect is
// under way must not make a connection that was never made pass for one.
TEST(NetSocket, ConnectInterruptedByASignalIsNoConnection)
{
    // A listener whose accept queue is full: the next connect stays pending.
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // With a backlog of 0 Linux still queues one connection. The first connect below takes that
    // place, and since nothing here calls accept, it stays taken until that socket is closed.
    ASSERT_EQ(listen(server, 0), 0);
    socklen_t length = sizeof at;
    getsockname(server, reinterpret_cast<sockaddr*>(&at), &length);
    net_address address;
    std::string error;
    ASSERT_TRUE(net_resolve("127.0.0.1", ntohs(at.sin_port), address, error)) << error;
    const int queued = net_connect(address, clock_real_ms() + 1000, error);
    ASSERT_GE(queued, 0) << error;

    struct sigaction on_alarm {}, before {};
    // An empty handler, because the default action of SIGALRM would end the process. The flags
    // stay zero, without SA_RESTART, so a blocking wait is really interrupted.
    on_alarm.sa_handler = [](int) {};
    sigemptyset(&on_alarm.sa_mask);
    sigaction(SIGALRM, &on_alarm, &before);
    itimerval once{};
    // Fires once, 50 ms into a connect that may take 300 ms.
    once.it_value.tv_usec = 50000;
    setitimer(ITIMER_REAL, &once, nullptr);
    stopwatch connect;
    const int fd = net_connect(address, clock_real_ms() + 300, error);
    const double took = connect.ms();
    sigaction(SIGALRM, &before, nullptr);
    EXPECT_LT(fd, 0) << "the connection was never made";
    EXPECT_NE(error.find("within the timeout"), std::string::npos) << error;
    // Giving up at the signal would take about 50 ms, so 250 ms or more shows that the wait was
    // resumed.
    EXPECT_GE(took, 250) << "the wait goes on to its deadline";
    if (fd >= 0)
        close(fd);
    close(queued);
    close(server);
}

} // namespace
