// The same GPIB transfers through the controller library give the same
// texts, lengths and statuses on the in-process sim board and on the
// network boards (timeouts are the fault tests' part) talking to the bench server's gateways over loopback (and
// a pseudo-terminal for the serial Prologix adapters), and with every
// instrument on a resource of its own: the bench server's LAN instruments
// over VXI-11 inst0 and over their SCPI sockets, and USB stand-ins.
#include "bench/bench.h"
#include "benchsrv/bench_bus.h"
#include "benchsrv/prologix_server.h"
#include "benchsrv/socket_server.h"
#include "benchsrv/vxi11_server.h"
#include "ieee488/ieee488.h"
#include "ieee488/start.h"
#include "platform/clock.h"
#include "platform/settings.h"

#include "benchsrv/tests/net_peers.h"
#include "tests/net/usbtmc_stand_in.h"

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
    // The supply's answer orders its OUTP ON before the meter's reading on
    // links whose write returns before the instrument has worked it (a socket).
    send(5, "OUTP?");
    enter(5, 80);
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
    // And the supply's answer ends the script once its OUTP OFF is worked,
    // before the next run's bench starts.
    send(5, "OUTP?");
    enter(5, 80);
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

    std::vector<std::string> run_on(const char* name, const std::string& address,
                                    const std::map<int, std::string>& resources = {})
    {
        std::string error;
        {
            // A server thread may still be working the last run's OUTP OFF.
            std::lock_guard lock(bench_lock());
            EXPECT_TRUE(bench_start(error)) << error;
            bench_port_write(0x301, 0x70); // the fixture routes item 1 to the meter
        }
        board_config config;
        config.board = name;
        config.address = address;
        config.timeout_ms = 2000; // generous: a loaded machine must not turn a reply into a timeout
        config.resources = resources;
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
    ASSERT_EQ(expected.size(), 21u);
    EXPECT_NE(expected[6].find("'+2.47000E+01' 12 -> 0"), std::string::npos) << expected[6];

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

TEST_F(NetEquivalence, InstrumentsOnResourcesOfTheirOwnMatchTheSimBoard)
{
    notices seen;
    const auto expected = run_on("sim", "");
    const int supply = 5, meter = 22, counter = 2;

    vxi11_server vxi11(bus);
    socket_server sockets(bus);
    std::string error;
    ASSERT_TRUE(vxi11.listen("127.0.0.1", 0, error)) << error;
    ASSERT_TRUE(vxi11.listen_instruments({{"127.0.0.5", supply}, {"127.0.0.22", meter}, {"127.0.0.2", counter}},
                                         false, error))
        << error;
    for (int address : {supply, meter, counter})
        ASSERT_TRUE(sockets.listen("127.0.0.1", 0, address, error)) << error;
    vxi11.start();
    sockets.start();
    const std::string p = std::to_string(vxi11.port());
    auto socket_of = [&](int address) {
        return "TCPIP0::127.0.0.1::" + std::to_string(sockets.port(address)) + "::SOCKET";
    };
    usbtmc_stand_in usb_supply(bus, supply), usb_meter(bus, meter), usb_counter(bus, counter);

    const struct {
        const char* what;
        std::map<int, std::string> resources;
    } runs[] = {
        {"VXI-11 inst0",
         {{supply, "TCPIP::127.0.0.5:" + p + "::INSTR"},
          {meter, "TCPIP::127.0.0.22:" + p + "::inst0::INSTR"},
          {counter, "tcpip::127.0.0.2:" + p}}},
        {"SCPI sockets", {{supply, socket_of(supply)}, {meter, socket_of(meter)}, {counter, socket_of(counter)}}},
        {"USB stand-ins",
         {{supply, usb_supply.resource()}, {meter, usb_meter.resource()}, {counter, usb_counter.resource()}}},
        {"GPIB::N on the board", {{supply, "GPIB::5"}, {meter, "GPIB0::22::INSTR"}}},
    };
    for (const auto& run : runs) {
        const auto got = run_on("sim", "", run.resources);
        EXPECT_EQ(got, expected) << run.what;
        for (const double until = clock_real_ms() + 5000; vxi11.connections() && clock_real_ms() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen.all().empty()) << seen.joined();
}

} // namespace
