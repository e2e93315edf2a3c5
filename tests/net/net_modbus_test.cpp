// The modbus port backend through the port layer: against the bench
// server's module (the bench sees the bytes, the handler input comes back),
// against a plain libmodbus module with offsets, and at the faults of the
// network edge: a module that is not running at start-up, a connection
// dropped in a sequence, a module that never replies. Each fault test
// reports the time an access took.
#include "bench/bench.h"
#include "benchsrv/modbus_server.h"
#include "benchsrv/tcp_listener.h"
#include "dio/dio.h"
#include "dio/dio_modbus.h"
#include "dio/modbus_map.h"
#include "dio/start.h"
#include "platform/settings.h"

#include "benchsrv/tests/net_peers.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// Reaches the backend through the timeout_ms setting in use_module, and the time limits of the
// fault tests are worked out from it, so the two stay in step.
constexpr double TIMEOUT_MS = 300;
// What a failed access may take beyond its timeout on a shared, loaded machine.
constexpr double SLACK_MS = 600;

// Must run before dio_start. It clears every setting first, the bench section included, so a test
// that needs bench settings has to call bench_start before this.
void use_module(unsigned port, int coil_offset = 0, int input_offset = 0)
{
    settings_clear();
    settings_set("ports", "backend", "modbus");
    settings_set("ports", "host", "127.0.0.1");
    settings_set("ports", "port", std::to_string(port));
    settings_set("ports", "unit", "7");
    settings_set("ports", "coil_offset", std::to_string(coil_offset));
    settings_set("ports", "input_offset", std::to_string(input_offset));
    settings_set("ports", "timeout_ms", std::to_string(static_cast<int>(TIMEOUT_MS)));
}

TEST(ModbusMap, PortsAreBlocksOfEightBitsFromTheOffsets)
{
    const modbus_layout layout{100, 40};
    // Ports count from 0x300 and take eight coils each: 0x302 starts at 100 + 2 * 8 = 116. Inputs
    // follow the same rule from their own offset.
    EXPECT_EQ(modbus_first_coil(layout, 0x300), 100);
    EXPECT_EQ(modbus_first_coil(layout, 0x301), 108);
    EXPECT_EQ(modbus_first_coil(layout, 0x302), 116);
    EXPECT_EQ(modbus_first_input(layout, 0x300), 40);
    unsigned port = 0;
    // Coil 115 is the last of port 0x301, which holds 108 to 115; coil 99 lies below the offset
    // and belongs to no port.
    EXPECT_TRUE(modbus_port_of(100, 115, port));
    EXPECT_EQ(port, 0x301u);
    EXPECT_FALSE(modbus_port_of(100, 99, port));

    // Bits go lowest first, one per array element. 0xA55A gives bits[0] = 0 and bits[15] = 1, and
    // reading only eight of them back gives the low byte, 0x5A.
    for (unsigned value : {0x00u, 0x01u, 0x68u, 0x80u, 0xFFu, 0xA55Au}) {
        uint8_t bits[16];
        modbus_bits_from_value(value, 16, bits);
        EXPECT_EQ(bits[0], value & 1) << value;
        EXPECT_EQ(bits[15], (value >> 15) & 1) << value;
        EXPECT_EQ(modbus_value_from_bits(bits, 16), value);
        EXPECT_EQ(modbus_value_from_bits(bits, 8), value & 0xFF);
    }
}

TEST(ModbusSettings, BadValuesAreRefusedByName)
{
    const struct {
        const char* key;
        const char* value;
    } cases[] = {{"port", "0"}, {"port", "70000"}, {"unit", "256"}, {"coil_offset", "-1"},
                 {"input_offset", "x"}, {"timeout_ms", "0"}, {"port", "1.5"}};
    for (const auto& c : cases) {
        // Each case spoils one key of an otherwise good set, so the error can only come from that
        // key. Nothing has to listen on the port, since starting does not need a reachable module.
        use_module(1502);
        settings_set("ports", c.key, c.value);
        std::string error;
        EXPECT_FALSE(dio_start(error)) << c.key << " = " << c.value;
        EXPECT_NE(error.find(c.key), std::string::npos) << error;
    }
    // With only the backend chosen, the port is missing as well, but the error has to name the
    // host.
    settings_clear();
    settings_set("ports", "backend", "modbus");
    std::string error;
    EXPECT_FALSE(dio_start(error));
    EXPECT_NE(error.find("host"), std::string::npos) << error;
}

struct ModbusBench : ::testing::Test {
    modbus_server module;
    notices seen;

    void SetUp() override
    {
        settings_clear();
        // Has to be set before bench_start: use_module clears it again further down, and the bench
        // must have taken the script by then.
        settings_set("bench", "handler", "0x01, 0x80, 0");
        std::string error;
        ASSERT_TRUE(bench_start(error)) << error;
        ASSERT_TRUE(module.listen("127.0.0.1", 0, error)) << error;
        module.start();
        use_module(module.port());
        ASSERT_TRUE(dio_start(error)) << error;
    }
    void TearDown() override { dio_stop(); }
};

TEST_F(ModbusBench, FixtureBytesReachTheBenchAndTheHandlerComesBack)
{
    outportb(0x301, 0x68);
    EXPECT_EQ(bench_inspect().fixture_low, 0x68);
    outportb(0x300, 0xFF);
    // A word write spans two ports, low byte first: 0x5A goes to 0x301 and 0xA5 to 0x302.
    outport(0x301, 0xA55A);
    EXPECT_EQ(bench_inspect().fixture_low, 0x5A);
    EXPECT_EQ(bench_inspect().fixture_high, 0xA5);
    outport(0x301, 0);
    EXPECT_EQ(bench_inspect().fixture_low, 0);
    EXPECT_EQ(bench_inspect().fixture_high, 0);
    // Each read takes the next step of the handler script set in SetUp, so an extra read of 0x300
    // anywhere before this would shift the values.
    EXPECT_EQ(inportb(0x300), 0x01);
    EXPECT_EQ(inportb(0x300), 0x80);
    EXPECT_EQ(inportb(0x300), 0x00);
    EXPECT_TRUE(seen.all().empty()) << seen.joined();
}

// A plain module with more coils and inputs than the card has ports, to
// show that the offsets place the ports.
class plain_module {
public:
    plain_module()
    {
        // 64 coils and 64 discrete inputs, no registers. The mapping must exist before the
        // listener starts, because the connection handler replies from it.
        mapping_ = modbus_mapping_new(64, 64, 0, 0);
        std::string error;
        listener_.listen("127.0.0.1", 0, error);
        listener_.start([this](int fd) {
            // This context never connects by itself; it only lends libmodbus framing to the socket
            // the listener accepted.
            modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
            modbus_set_socket(ctx, fd);
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int length = modbus_receive(ctx, query);
                if (length < 0)
                    break;
                // Taken after the blocking receive, not around it; otherwise coils() and inputs()
                // would wait for as long as the connection is idle.
                std::lock_guard lock(mutex_);
                modbus_reply(ctx, query, length, mapping_);
            }
            // Detaches the descriptor before the context goes; the handler itself does not close
            // it.
            modbus_set_socket(ctx, -1);
            modbus_free(ctx);
        });
    }
    ~plain_module()
    {
        // The listener stops first because its handler still uses the mapping freed on the next
        // line.
        listener_.stop();
        modbus_mapping_free(mapping_);
    }
    unsigned port() const { return listener_.port(); }
    unsigned coils(int first, int count)
    {
        std::lock_guard lock(mutex_);
        // libmodbus keeps one byte per coil, so adding to the pointer steps by whole coils.
        return modbus_value_from_bits(mapping_->tab_bits + first, count);
    }
    void inputs(int first, unsigned value)
    {
        std::lock_guard lock(mutex_);
        modbus_bits_from_value(value, 8, mapping_->tab_input_bits + first);
    }

private:
    std::mutex mutex_;
    modbus_mapping_t* mapping_;
    tcp_listener listener_;
};

TEST(ModbusOffsets, PlaceThePortsOnTheModule)
{
    plain_module module;
    // Port 0x301 therefore starts at coil 16 + 8 = 24 and at input 40 + 8 = 48.
    use_module(module.port(), 16, 40);
    std::string error;
    ASSERT_TRUE(dio_start(error)) << error;
    outportb(0x301, 0x64);
    EXPECT_EQ(module.coils(24, 8), 0x64u);
    // The block of port 0x300, just below, must stay untouched by the write to 0x301.
    EXPECT_EQ(module.coils(16, 8), 0u);
    outport(0x301, 0x1234);
    EXPECT_EQ(module.coils(24, 16), 0x1234u);
    module.inputs(40, 0x5A);
    EXPECT_EQ(inportb(0x300), 0x5A);
    module.inputs(48, 0xC3);
    EXPECT_EQ(inportb(0x301), 0xC3);
    dio_stop();
}

void report(const char* fault, double ms)
{
    ::testing::Test::RecordProperty(fault, std::to_string(static_cast<int>(ms)));
    std::printf("modbus backend, %s: %.0f ms (timeout %.0f ms)\n", fault, ms, TIMEOUT_MS);
}

TEST(ModbusFaults, ModuleDownAtStartUpThenUp)
{
    notices seen;
    settings_clear();
    std::string error;
    ASSERT_TRUE(bench_start(error)) << error;
    // The port number is kept so that the module started later appears at the address the backend
    // already has.
    const unsigned port = free_port();
    use_module(port);
    ASSERT_TRUE(dio_start(error)) << error;
    stopwatch down;
    outportb(0x301, 0xFF);
    const uint8_t handler = inportb(0x300);
    report("module down: write and read", down.ms());
    EXPECT_EQ(handler, 0) << "a failed read must not read as a start signal";
    // One limit covers both accesses together, without slack: a refused connection has to fail at
    // once and not use up the timeout.
    EXPECT_LT(down.ms(), TIMEOUT_MS);
    EXPECT_TRUE(seen.any_with("cannot connect")) << seen.joined();

    modbus_server module;
    ASSERT_TRUE(module.listen("127.0.0.1", port, error)) << error;
    module.start();
    seen.clear();
    // No restart of the port layer comes before this: the write itself has to bring the connection
    // back.
    outportb(0x301, 0x02);
    EXPECT_EQ(bench_inspect().fixture_low, 0x02);
    EXPECT_TRUE(seen.any_with("connected again")) << seen.joined();
    dio_stop();
}

TEST(ModbusFaults, ConnectionDroppedInTheMiddleOfASequence)
{
    notices seen;
    settings_clear();
    std::string error;
    ASSERT_TRUE(bench_start(error)) << error;
    auto module = std::make_unique<modbus_server>();
    ASSERT_TRUE(module->listen("127.0.0.1", 0, error)) << error;
    const unsigned port = module->port();
    module->start();
    use_module(port);
    ASSERT_TRUE(dio_start(error)) << error;
    // Opens the connection and leaves 0x70 on the fixture, the value that shows later whether a
    // lost write got through.
    outportb(0x301, 0x70);
    EXPECT_TRUE(seen.all().empty()) << seen.joined();

    // Only the module goes away; the bench keeps running and holds its state for the check below.
    module.reset();
    stopwatch lost;
    outportb(0x301, 0x68);
    outportb(0x301, 0x64);
    report("connection dropped: two writes", lost.ms());
    // Each write may use up one timeout: 2 * 300 + 600 = 1200 ms for both.
    EXPECT_LT(lost.ms(), 2 * TIMEOUT_MS + SLACK_MS);
    EXPECT_EQ(bench_inspect().fixture_low, 0x70);
    EXPECT_FALSE(seen.all().empty());

    module = std::make_unique<modbus_server>();
    ASSERT_TRUE(module->listen("127.0.0.1", port, error)) << error;
    module->start();
    outportb(0x301, 0x01);
    EXPECT_EQ(bench_inspect().fixture_low, 0x01);
    dio_stop();
}

TEST(ModbusFaults, ModuleThatNeverReplies)
{
    notices seen;
    mute_peer hung;
    use_module(hung.port());
    std::string error;
    ASSERT_TRUE(dio_start(error)) << error;
    stopwatch write;
    outportb(0x301, 0x02);
    report("silent module: write", write.ms());
    // The lower limit, 270 ms, shows that the write really waited for a reply and did not fail
    // early for another reason.
    EXPECT_GE(write.ms(), 0.9 * TIMEOUT_MS);
    EXPECT_LT(write.ms(), TIMEOUT_MS + SLACK_MS);
    EXPECT_TRUE(seen.any_with("no reply within the timeout")) << seen.joined();
    // Timed apart from the write, so that the read after a timed-out access is held to a single
    // timeout of its own.
    stopwatch read;
    EXPECT_EQ(inportb(0x300), 0);
    report("silent module: read", read.ms());
    EXPECT_LT(read.ms(), TIMEOUT_MS + SLACK_MS);
    dio_stop();
}

} // namespace
