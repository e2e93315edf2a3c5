// The same GPIB transfers through the controller library give the same
// texts, lengths and statuses on the in-process sim board and on the
// network boards (timeouts are the fault tests' part) talking to the bench server's gateways over loopback (and
// a pseudo-terminal for the serial Prologix adapters).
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

#include <chrono>
#include <thread>

namespace {

std::vector<std::string> run_script()
{
    std::vector<std::string> out;
    auto send = [&](int address, const char* text) {
        int16_t status = -1;
        IEEE488_SEND(static_cast<int16_t>(address), text, -1, status);
        out.push_back("send " + std::to_string(address) + " " + text + " -> " + std::to_string(status));
    };
    auto enter = [&](int address, int count) {
        char buffer[82] = {};
        int16_t length = -1, status = -1;
        IEEE488_ENTER(buffer, static_cast<int16_t>(count), length, static_cast<int16_t>(address), status);
        out.push_back("enter " + std::to_string(address) + " '" + buffer + "' " + std::to_string(length) + " -> " +
                      std::to_string(status));
    };
    IEEE488_INITIALIZE(16, 0);
    send(5, "VOLT 24.7;CURR 0.01");
    send(5, "OUTP ON");
    send(22, "f1r0s1");
    send(22, "?");
    enter(22, 80);
    send(2, "IN");
    send(2, "FN5");
    enter(2, 80);
    send(5, "meas:curr?");
    enter(5, 80);
    send(22, "?");
    enter(22, 5); // cut at the count
    send(22, "f5r0s1");
    send(22, "?");
    enter(22, 80);
    send(5, "VOLT 0;CURR 0");
    send(5, "OUTP OFF");
    return out;
}

struct NetEquivalence : ::testing::Test {
    bench_bus bus;

    void SetUp() override
    {
        settings_clear();
        std::string error;
        ASSERT_TRUE(bench_start(error)) << error;
    }
    void TearDown() override { ieee488_stop(); }

    std::vector<std::string> run_on(const char* name, const std::string& address)
    {
        std::string error;
        EXPECT_TRUE(bench_start(error)) << error;
        bench_port_write(0x301, 0x70); // the fixture routes item 1 to the meter
        board_config config;
        config.board = name;
        config.address = address;
        config.timeout_ms = 2000; // generous: a loaded machine must not turn a reply into a timeout
        const gpib_board* board = ieee488_find_board(name);
        EXPECT_NE(board, nullptr) << name;
        EXPECT_TRUE(board && ieee488_start_board(*board, config, error)) << error;
        auto result = run_script();
        ieee488_stop();
        return result;
    }
};

TEST_F(NetEquivalence, NetworkBoardsMatchTheSimBoard)
{
    notices seen;
    const auto expected = run_on("sim", "");
    ASSERT_EQ(expected.size(), 17u);
    EXPECT_NE(expected[4].find("'+2.47000E+01' 12 -> 0"), std::string::npos) << expected[4];

    vxi11_server vxi11(bus);
    prologix_server prologix(bus);
    std::string error, pty;
    ASSERT_TRUE(vxi11.listen("127.0.0.1", 0, error)) << error;
    ASSERT_TRUE(prologix.listen("127.0.0.1", 0, error)) << error;
    ASSERT_TRUE(prologix.serve_pty(pty, error)) << error;
    vxi11.start();
    prologix.start();

    const struct {
        const char* board;
        std::string address;
    } runs[] = {
        {"vxi11", "127.0.0.1:" + std::to_string(vxi11.port())},
        {"prologix", "127.0.0.1:" + std::to_string(prologix.port())},
        {"prologix", pty},
    };
    for (const auto& run : runs) {
        const auto got = run_on(run.board, run.address);
        EXPECT_EQ(got, expected) << run.board << " at " << run.address;
        // The closing OUTP OFF of a run may still be on its way through the
        // server: the next run starts once its connection has ended.
        for (const double until = clock_real_ms() + 5000;
             (vxi11.connections() || prologix.connections()) && clock_real_ms() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen.all().empty()) << seen.joined();
}

} // namespace
