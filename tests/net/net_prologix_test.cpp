// The prologix board against the bench server's adapter with a scripted bus:
// data with the adapter's own bytes (ESC, '+', CR, LF) reaches the
// instrument exactly, and replies end at LF or at the byte with EOI, over
// TCP and over a serial device (a pseudo-terminal).
#include "benchsrv/prologix_server.h"
#include "ieee488/ieee488.h"
#include "ieee488/start.h"

#include "benchsrv/tests/fake_peer.h"
#include "benchsrv/tests/net_peers.h"

#include <gtest/gtest.h>

namespace {

struct PrologixBoard : ::testing::TestWithParam<bool> {
    fake_peer peer;
    prologix_server adapter{peer};
    notices seen;

    void SetUp() override
    {
        peer.listen_at(22);
        peer.listen_at(5);
        std::string error, address;
        ASSERT_TRUE(adapter.listen("127.0.0.1", 0, error)) << error;
        adapter.start();
        if (GetParam())
            ASSERT_TRUE(adapter.serve_pty(address, error)) << error;
        else
            address = "127.0.0.1:" + std::to_string(adapter.port());
        board_config config;
        config.board = "prologix";
        config.address = address;
        config.timeout_ms = 1500;
        ASSERT_TRUE(ieee488_start_board(*ieee488_find_board("prologix"), config, error)) << error;
        IEEE488_INITIALIZE(16, 0);
    }
    void TearDown() override { ieee488_stop(); }

    static std::string enter(int address, int count, int16_t& status)
    {
        char buffer[81];
        int16_t length = -1;
        IEEE488_ENTER(buffer, static_cast<int16_t>(count), length, static_cast<int16_t>(address), status);
        return std::string(buffer, static_cast<std::size_t>(length));
    }
};

TEST_P(PrologixBoard, DataWithTheAdaptersOwnBytesArrivesExactly)
{
    const std::string texts[] = {
        "f1r0s1",
        "+",
        "++addr 5",
        std::string("a\x1b" "b"),
        "CR\rinside",
        "LF\ninside",
        std::string("\x1b+\r\n+\x1b"),
        "VOLT 24.7;CURR 0.01",
    };
    for (const auto& text : texts) {
        int16_t status = -1;
        IEEE488_SEND(22, text.data(), static_cast<int16_t>(text.size()), status);
        EXPECT_EQ(status, 0);
    }
    // The adapter takes lines in order: once a read is answered, every
    // earlier line has reached the bus.
    peer.reply(22, "done\n");
    int16_t status = -1;
    EXPECT_EQ(enter(22, 80, status), "done");
    const auto log = peer.log();
    ASSERT_EQ(log.size(), std::size(texts));
    for (std::size_t n = 0; n < log.size(); ++n) {
        EXPECT_EQ(log[n].address, 22) << "data that looks like ++addr stays data";
        EXPECT_EQ(log[n].data, texts[n] + "\n");
        EXPECT_TRUE(log[n].end) << "EOI with the LF";
    }
}

TEST_P(PrologixBoard, RepliesEndAtLfOrAtTheByteWithEoi)
{
    int16_t status = -1;
    peer.reply(22, "+2.47000E+01\r\n");
    EXPECT_EQ(enter(22, 80, status), "+2.47000E+01");
    EXPECT_EQ(status, 0);

    peer.reply(22, "12.5"); // EOI on the 5, no LF
    EXPECT_EQ(enter(22, 80, status), "12.5");
    EXPECT_EQ(status, 0);

    peer.reply(22, "abcdefgh\r\n");
    EXPECT_EQ(enter(22, 3, status), "abc") << "cut at the count, the rest dropped";
    EXPECT_EQ(status, 0);
    peer.reply(22, "F+4.40125E+08\r\n");
    EXPECT_EQ(enter(22, 80, status), "F+4.40125E+08") << "no rest of the earlier reply";
    EXPECT_EQ(status, 0);

    // LF without EOI ends the reply at once (the adapter, reading up to EOI,
    // stays busy until its own timeout, which the next command waits out).
    peer.reply(5, "1.5\n", false);
    stopwatch lf;
    EXPECT_EQ(enter(5, 80, status), "1.5");
    EXPECT_EQ(status, 0);
    EXPECT_LT(lf.ms(), 750) << "an LF must end the read at once, not at the timeout";
    EXPECT_TRUE(seen.all().empty()) << seen.joined();
}

TEST_P(PrologixBoard, ReplyWithoutEndIsKeptAtTheTimeout)
{
    int16_t status = -1;
    peer.reply(22, "1.2", false); // no LF, no EOI: the instrument stops
    stopwatch pause;
    EXPECT_EQ(enter(22, 80, status), "1.2");
    EXPECT_EQ(status, 8);
    EXPECT_GE(pause.ms(), 1490);
    EXPECT_LT(pause.ms(), 2500);
}

INSTANTIATE_TEST_SUITE_P(Transports, PrologixBoard, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Serial" : "Tcp"; });

} // namespace
