// The supply switched off for certain over both network boards: m2-bench's
// gateway and adapter behind a proxy that drops the connection when OUTP
// OFF comes through, the first time or every time. A command lost with the
// connection is sent again over a new one and the supply asked; a supply
// that cannot be confirmed off is an alarm that later notices do not hide,
// and the station's exit says so in its status until it is confirmed.
#include "bench/bench.h"
#include "benchsrv/bench_bus.h"
#include "benchsrv/prologix_server.h"
#include "benchsrv/vxi11_server.h"
#include "ieee488/ieee488.h"
#include "ieee488/start.h"
#include "m2/m2.h"
#include "platform/notice.h"
#include "platform/process.h"
#include "platform/settings.h"

#include "benchsrv/tests/net_peers.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

struct exited {
    int status;
};
[[noreturn]] void throw_exit(int status) { throw exited{status}; }

// Passes bytes both ways; a chunk from the board that holds OUTP OFF ends
// both connections instead while drops are left.
class dropping_proxy {
public:
    dropping_proxy(unsigned server_port, int drops) : drops_(drops)
    {
        std::string error;
        listener_.listen("127.0.0.1", 0, error);
        listener_.start([this, server_port](int client) {
            net_address at;
            std::string error;
            net_resolve("127.0.0.1", server_port, at, error);
            const int server = net_connect(at, clock_real_ms() + 1000, error);
            if (server >= 0)
                relay(client, server);
            close(server);
        });
    }
    unsigned port() const { return listener_.port(); }
    void stop_dropping() { drops_ = 0; }

private:
    void relay(int client, int server)
    {
        for (;;) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 1000) <= 0)
                continue;
            char buffer[4096];
            for (int side = 0; side < 2; ++side) {
                if (!p[side].revents)
                    continue;
                const ssize_t n = read(p[side].fd, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                if (side == 0 && memmem(buffer, static_cast<std::size_t>(n), "OUTP OFF", 8) && drops_ > 0) {
                    --drops_;
                    return;
                }
                if (::send(p[1 - side].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
        }
    }

    std::atomic<int> drops_;
    tcp_listener listener_;
};

struct SafeState : ::testing::TestWithParam<const char*> {
    bench_bus bus;
    vxi11_server vxi11{bus};
    prologix_server prologix{bus};
    notices seen;

    void SetUp() override
    {
        settings_clear();
        std::string error;
        ASSERT_TRUE(bench_start(error)) << error;
        ASSERT_TRUE(vxi11.listen("127.0.0.1", 0, error)) << error;
        ASSERT_TRUE(prologix.listen("127.0.0.1", 0, error)) << error;
        vxi11.start();
        prologix.start();
        process_set_exit_handler(throw_exit);
    }
    void TearDown() override
    {
        ieee488_stop();
        process_set_exit_handler(nullptr);
    }
    unsigned server_port() const
    {
        return std::string(GetParam()) == "vxi11" ? vxi11.port() : prologix.port();
    }
    // The board through `proxy`, the supply on.
    void start_supply_on(const dropping_proxy& proxy)
    {
        board_config config;
        config.board = GetParam();
        config.address = "127.0.0.1:" + std::to_string(proxy.port());
        config.timeout_ms = 1000;
        std::string error;
        ASSERT_TRUE(ieee488_start_board(*ieee488_find_board(GetParam()), config, error)) << error;
        IEEE488_INITIALIZE(16, 0);
        int16_t status = -1;
        IEEE488_SEND(5, "OUTP ON", -1, status);
        ASSERT_EQ(status, 0);
        // An adapter's write arrives a moment after the send returned.
        const double until = clock_real_ms() + 2000;
        while (!bench_inspect().supply_on && clock_real_ms() < until)
            usleep(1000);
        ASSERT_TRUE(bench_inspect().supply_on);
    }
    static int exit_status()
    {
        try {
            exit_routine();
        } catch (const exited& e) {
            return e.status;
        }
        return -1;
    }
};

TEST_P(SafeState, OutpOffLostWithTheConnectionIsSentAgainAndReadBack)
{
    dropping_proxy proxy(server_port(), 1);
    start_supply_on(proxy);
    int16_t status = -1;
    IEEE488_SEND(5, "OUTP OFF", -1, status);
    m2_confirm_supply_off(status);
    EXPECT_FALSE(bench_inspect().supply_on) << seen.joined();
    EXPECT_TRUE(seen.any_with("read back off")) << seen.joined();
    EXPECT_FALSE(seen.any_with("SUPPLY MAY BE ON")) << seen.joined();
    EXPECT_EQ(exit_status(), EXIT_STATUS_ESC);
}

TEST_P(SafeState, ASupplyNotConfirmedOffIsAnAlarmAndAnExitStatusOfItsOwn)
{
    dropping_proxy proxy(server_port(), 1000);
    start_supply_on(proxy);
    int16_t status = -1;
    IEEE488_SEND(5, "OUTP OFF", -1, status);
    m2_confirm_supply_off(status);
    ASSERT_TRUE(bench_inspect().supply_on);
    ASSERT_FALSE(seen.all().empty());
    EXPECT_EQ(seen.all().back().rfind("SUPPLY MAY BE ON", 0), 0u) << seen.joined();
    notice("GPIB: a later notice");
    EXPECT_EQ(seen.all().back().rfind("SUPPLY MAY BE ON", 0), 0u) << "the alarm stays shown";

    // Esc tries once more, and says in its status that it failed.
    EXPECT_EQ(exit_status(), EXIT_STATUS_SUPPLY_ON);
    EXPECT_TRUE(bench_inspect().supply_on);

    proxy.stop_dropping();
    seen.clear();
    EXPECT_EQ(exit_status(), EXIT_STATUS_ESC);
    EXPECT_FALSE(bench_inspect().supply_on);
    EXPECT_TRUE(seen.any_with("supply: output")) << seen.joined();
    notice("GPIB: a later notice");
    EXPECT_EQ(seen.all().back(), "GPIB: a later notice") << "the alarm is withdrawn";
}

INSTANTIATE_TEST_SUITE_P(Boards, SafeState, ::testing::Values("vxi11", "prologix"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
