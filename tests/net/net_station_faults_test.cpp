// The M2 sequence (m2/) over both network boards against m2-bench's
// gateway and adapter, with the meter behind them spoiling one reply: one
// byte per read, 300 ms apart, so the reply is cut by TIMEOUT; half its
// digits and a gateway error; a reply that comes too late and waits in the
// meter's output queue for the next read. And a record mark that claims
// more than the gateway sent. Each spoiled reading is no reading: the item
// reads 0 and fails, and only that item; the other items are their own
// replies, the late one included. The clock is virtual, the network real:
// the sequence's 62 s of waits cost nothing and a TIMEOUT costs its time.
#include "bench/bench.h"
#include "benchsrv/bench_bus.h"
#include "benchsrv/prologix_server.h"
#include "benchsrv/vxi11_server.h"
#include "dio/backend.h"
#include "dio/start.h"
#include "ieee488/ieee488.h"
#include "ieee488/start.h"
#include "lib/gpib.h"
#include "m2/m2.h"
#include "platform/settings.h"
#include "platform/trace.h"

#include "benchsrv/tests/net_peers.h"
#include "tests/station_test.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

constexpr double TIMEOUT_MS = 1000;
constexpr double SLACK_MS = 1000;
// Item 2, the input current, is the meter's second reading of a test.
constexpr int SPOILED_READING = 2;
const float GOOD[TEST_ITEMS] = {24.7f, 3.74f, 8.15f, 2.53f, 442.725f, 33.45f};

enum class spoil {
    none,
    trickle,       // one byte per read, 300 ms apart
    gateway_error, // half the digits, then the read fails
    late,          // nothing in time; the reply waits in the output queue
};

// The meter at 22 with an output queue of its own in front of the bench's:
// replies wait there, in order, until read or cleared, as in a meter that
// keeps a late reply.
class spoiling_meter : public gpib_peer {
public:
    spoiling_meter(bench_bus& bus, spoil how) : bus_(bus), how_(how) {}

    bool write(int address, const std::string& data, bool end) override { return bus_.write(address, data, end); }

    bool read(int address, std::size_t max, int term, double deadline_ms, std::string& data, bool& end) override
    {
        return read_for_client(-1, address, max, term, deadline_ms, data, end) == read_end::complete;
    }

    read_end read_for_client(int client_fd, int address, std::size_t max, int term, double deadline_ms,
                             std::string& data, bool& end) override
    {
        client_fd_ = client_fd;
        return take(address, max, term, deadline_ms, data, end) ? read_end::complete : read_end::timed_out;
    }

    bool take(int address, std::size_t max, int term, double deadline_ms, std::string& data, bool& end)
    {
        if (address != DMM_ADDR)
            return bus_.read(address, max, term, deadline_ms, data, end);
        data.clear();
        end = false;
        std::unique_lock lock(mutex_);
        std::string reply;
        bool bench_end = false;
        if (bus_.read(DMM_ADDR, 1024, -1, clock_real_ms() + 100, reply, bench_end) && !reply.empty())
            queue_.push_back({reply, ++replies_});
        if (queue_.empty())
            return wait_out(lock, deadline_ms);
        auto& front = queue_.front();
        const spoil how = front.number == SPOILED_READING ? how_ : spoil::none;
        if (how == spoil::late && !front.held) {
            front.held = true;
            return wait_out(lock, deadline_ms);
        }
        if (how == spoil::gateway_error) {
            data = front.text.substr(0, front.text.size() / 2);
            queue_.pop_front();
            return false;
        }
        if (how == spoil::trickle) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            lock.lock();
            if (queue_.empty())
                return false;
        }
        auto& next = queue_.front();
        const std::size_t n = how == spoil::trickle ? 1 : std::min(max, next.text.size());
        data = next.text.substr(0, n);
        next.text.erase(0, n);
        end = next.text.empty();
        if (end)
            queue_.pop_front();
        (void)term; // a reply is one line: LF is its last byte
        return true;
    }

    void clear(int address) override
    {
        if (address == DMM_ADDR) {
            std::lock_guard lock(mutex_);
            queue_.clear();
            ++clears_;
        }
        bus_.clear(address);
    }
    void interface_clear() override { bus_.interface_clear(); }
    int clears() const { return clears_; }

private:
    // Nothing until the deadline, or until the client has gone.
    bool wait_out(std::unique_lock<std::mutex>& lock, double deadline_ms)
    {
        const int fd = client_fd_;
        lock.unlock();
        while (clock_real_ms() < deadline_ms) {
            pollfd p{fd, POLLRDHUP, 0};
            if (poll(&p, fd >= 0 ? 1 : 0, 5) > 0)
                break;
        }
        return false;
    }

    struct held_reply {
        std::string text;
        int number;
        bool held = false;
    };
    bench_bus& bus_;
    spoil how_;
    std::mutex mutex_;
    std::deque<held_reply> queue_;
    int replies_ = 0;
    std::atomic<int> client_fd_{-1}; // the connection of the read under way
    std::atomic<int> clears_{0};
};

uint32_t word_at(const std::string& bytes, std::size_t at)
{
    uint32_t net = 0;
    std::memcpy(&net, bytes.data() + at, sizeof net);
    return ntohl(net);
}

// Between the vxi11 board and the gateway: the record mark of the reply to
// the meter's `spoiled`-th device_read claims 100 bytes more than follow.
class lying_mark_proxy {
public:
    lying_mark_proxy(unsigned gateway_port, int spoiled) : spoiled_(spoiled)
    {
        std::string error;
        listener_.listen("127.0.0.1", 0, error);
        listener_.start([this, gateway_port](int client) {
            net_address at;
            std::string error;
            net_resolve("127.0.0.1", gateway_port, at, error);
            const int gateway = net_connect(at, clock_real_ms() + 1000, error);
            if (gateway >= 0)
                relay(client, gateway);
            close(gateway);
        });
    }
    unsigned port() const { return listener_.port(); }

private:
    struct call {
        uint32_t procedure;
        uint32_t lid;       // device_read: the link read from
        std::string device; // create_link: the device named
    };

    void relay(int client, int gateway)
    {
        constexpr uint32_t CREATE_LINK = 10, DEVICE_READ = 12;
        std::string calls, replies;
        std::deque<call> in_flight;
        uint32_t meter_lid = 0;
        for (;;) {
            pollfd p[2] = {{client, POLLIN, 0}, {gateway, POLLIN, 0}};
            if (poll(p, 2, 1000) <= 0)
                continue;
            char buffer[4096];
            if (p[0].revents) {
                const ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0 || ::send(gateway, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    return;
                calls.append(buffer, static_cast<std::size_t>(n));
                // One fragment per call: the procedure at 4 + 20, the arguments at 4 + 40.
                while (calls.size() >= 4 && calls.size() >= 4 + (word_at(calls, 0) & 0x7fffffff)) {
                    const std::size_t length = word_at(calls, 0) & 0x7fffffff;
                    call c{word_at(calls, 24), word_at(calls, 44), ""};
                    if (c.procedure == CREATE_LINK)
                        c.device = calls.substr(60, word_at(calls, 56));
                    in_flight.push_back(c);
                    calls.erase(0, 4 + length);
                }
            }
            if (p[1].revents) {
                const ssize_t n = read(gateway, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                replies.append(buffer, static_cast<std::size_t>(n));
            }
            while (replies.size() >= 4 && replies.size() >= 4 + (word_at(replies, 0) & 0x7fffffff) &&
                   !in_flight.empty()) {
                std::string record = replies.substr(0, 4 + (word_at(replies, 0) & 0x7fffffff));
                replies.erase(0, record.size());
                const call c = in_flight.front();
                in_flight.pop_front();
                // A reply: xid, REPLY, accepted, null verifier, SUCCESS (24 bytes), then the results.
                if (c.procedure == CREATE_LINK && c.device == "gpib0," + std::to_string(DMM_ADDR))
                    meter_lid = word_at(record, 4 + 24 + 4);
                if (c.procedure == DEVICE_READ && c.lid == meter_lid && ++meter_reads_ == spoiled_) {
                    const uint32_t lie = htonl(word_at(record, 0) + 100);
                    std::memcpy(record.data(), &lie, sizeof lie);
                }
                if (::send(client, record.data(), record.size(), MSG_NOSIGNAL) < 0)
                    return;
            }
        }
    }

    tcp_listener listener_;
    int spoiled_;
    std::atomic<int> meter_reads_{0};
};

struct StationFaults : StationTest, ::testing::WithParamInterface<const char*> {
    bench_bus bus;
    notices seen;

    void SetUp() override
    {
        StationTest::SetUp();
        settings_clear();
        std::string error;
        ASSERT_TRUE(bench_start(error)) << error;
        ASSERT_TRUE(dio_start_backend(sim_port_backend, error)) << error;
        ts.itestitem = DEVICE_M2;
        ts.itestmode = MODE_PROD;
        load_spec(td);
    }
    void TearDown() override
    {
        ieee488_stop();
        dio_stop();
        trace_close();
        StationTest::TearDown();
    }
    bool vxi11() const { return std::string(GetParam()) == "vxi11"; }

    // One test of the device through `port`: how long it took in real time.
    double run_test(unsigned port)
    {
        board_config config;
        config.board = GetParam();
        config.address = "127.0.0.1:" + std::to_string(port);
        config.timeout_ms = TIMEOUT_MS;
        std::string error;
        EXPECT_TRUE(ieee488_start_board(*ieee488_find_board(GetParam()), config, error)) << error;
        start_routine();
        stopwatch took;
        ts.result = 1;
        test_routine();
        return took.ms();
    }

    // The gateway or adapter for `meter`, served on a port of its own.
    struct server {
        explicit server(gpib_peer& meter, bool vxi11) : gateway(meter), adapter(meter)
        {
            std::string error;
            if (vxi11) {
                gateway.listen("127.0.0.1", 0, error);
                gateway.start();
                port = gateway.port();
            } else {
                adapter.listen("127.0.0.1", 0, error);
                adapter.start();
                port = adapter.port();
            }
        }
        vxi11_server gateway;
        prologix_server adapter;
        unsigned port = 0;
    };

    void expect_only_item_2_failed()
    {
        for (int i = 0; i < TEST_ITEMS; ++i) {
            if (i == SPOILED_READING - 1) {
                EXPECT_FLOAT_EQ(td[i].data, td[i].cal_sum) << "item 2 reads 0: " << seen.joined();
                EXPECT_STREQ(td[i].bin, "NG");
            } else {
                EXPECT_NEAR(td[i].data, GOOD[i], 1e-3) << "item " << i + 1 << " is its own reply";
                EXPECT_STREQ(td[i].bin, "  ") << "item " << i + 1;
            }
        }
        EXPECT_EQ(ts.result, 0);
    }
};

// A reply cut by TIMEOUT, or by a gateway error after half its digits, is
// no reading, though the trace shows what came.
TEST_P(StationFaults, ACutReplyReadsZeroAndFailsItsItem)
{
    for (spoil how : {spoil::trickle, spoil::gateway_error}) {
        SCOPED_TRACE(how == spoil::trickle ? "one byte per read, 300 ms apart" : "a gateway error after half");
        std::string error;
        ASSERT_TRUE(bench_start(error)) << error;
        const std::string trace_path = ::testing::TempDir() + "m2-station-faults-" + std::to_string(getpid()) + ".txt";
        ASSERT_TRUE(trace_open(trace_path, error)) << error;
        spoiling_meter meter(bus, how);
        server s(meter, vxi11());
        const double took = run_test(s.port);
        trace_close();
        expect_only_item_2_failed();
        EXPECT_LT(took, TIMEOUT_MS + SLACK_MS);
        std::ifstream in(trace_path);
        std::stringstream trace;
        trace << in.rdbuf();
        std::remove(trace_path.c_str());
        EXPECT_NE(trace.str().find("\tgpib-enter\t22\t+"), std::string::npos) << "the trace shows the cut text";
        EXPECT_NE(trace.str().find("\tgpib-clear\t22\t0"), std::string::npos) << trace.str();
        ieee488_stop();
    }
}

// The first reply comes after its read has given up and waits in the
// meter's output queue: the device clear before the next command drops it,
// so the next reading is its own.
TEST_P(StationFaults, ALateReplyKeptByTheMeterIsClearedBeforeTheNextReading)
{
    spoiling_meter meter(bus, spoil::late);
    server s(meter, vxi11());
    const double took = run_test(s.port);
    expect_only_item_2_failed();
    EXPECT_EQ(meter.clears(), 1) << "one failed read, one device clear";
    EXPECT_LT(took, TIMEOUT_MS + SLACK_MS);
}

// A stop that comes while a read waits for a reply that is late ends that
// read at once, though its TIMEOUT is 20 s, and the safe state then
// switches the supply off over a fresh connection.
TEST_P(StationFaults, AStopDuringAReadEndsItAtOnceAndTheSupplyGoesOff)
{
    spoiling_meter meter(bus, spoil::late);
    server s(meter, vxi11());
    board_config config;
    config.board = GetParam();
    config.address = "127.0.0.1:" + std::to_string(s.port);
    config.timeout_ms = 20000;
    std::string error;
    ASSERT_TRUE(ieee488_start_board(*ieee488_find_board(GetParam()), config, error)) << error;
    start_routine();
    process_on_stop(m2_safe_state);
    static constexpr int STOP_AFTER_MS = 300;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_AFTER_MS));
        process_request_stop(SIGTERM);
    });
    stopwatch took;
    int status = 0;
    try {
        ts.result = 1;
        test_routine();
    } catch (const exit_called& e) {
        status = e.status;
    }
    stopper.join();
    EXPECT_EQ(status, 128 + SIGTERM) << "stopped in the middle of the test";
    EXPECT_LT(took.ms(), STOP_AFTER_MS + SLACK_MS) << "the stop did not wait for the read's TIMEOUT";
    EXPECT_FALSE(bench_inspect().supply_on) << seen.joined();
}

INSTANTIATE_TEST_SUITE_P(Boards, StationFaults, ::testing::Values("vxi11", "prologix"),
                         [](const auto& info) { return std::string(info.param); });

using LyingRecordMark = StationFaults;

// A record mark that claims 100 bytes more than the gateway sent costs that
// one read and its TIMEOUT: the next call goes over a fresh connection, and
// every later item is its own reply.
TEST_P(LyingRecordMark, CostsOnlyItsRead)
{
    server s(bus, true);
    lying_mark_proxy proxy(s.port, SPOILED_READING);
    const double took = run_test(proxy.port());
    expect_only_item_2_failed();
    EXPECT_GE(took, 0.9 * TIMEOUT_MS) << "the lying read waits out its TIMEOUT";
    EXPECT_LT(took, TIMEOUT_MS + SLACK_MS) << "and nothing after it does";
    EXPECT_DOUBLE_EQ(clock_now_ms(), 62000) << "the sequence's own waits";
}

INSTANTIATE_TEST_SUITE_P(Vxi11, LyingRecordMark, ::testing::Values("vxi11"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
