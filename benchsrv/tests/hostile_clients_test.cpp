// m2-bench's servers against clients that misbehave: Modbus requests the
// module does not serve, clients that stall or go away in the middle of a
// wait, floods of connections and a host line without end. Each server runs
// in-process on the real bench; the clients are raw sockets, so that every
// byte they send is the test's.
#include "bench/bench.h"
#include "benchsrv/bench_bus.h"
#include "benchsrv/client_log.h"
#include "benchsrv/modbus_server.h"
#include "benchsrv/prologix_server.h"
#include "benchsrv/tests/fake_peer.h"
#include "benchsrv/vxi11_server.h"
#include "ieee488/vxi11.h"
#include "ieee488/vxi11_codes.h"
#include "platform/clock.h"
#include "platform/net_socket.h"
#include "platform/notice.h"
#include "platform/settings.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

double soon() { return clock_real_ms() + 3000; }

int entries(const char* dir)
{
    DIR* d = opendir(dir);
    int n = 0;
    while (const dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}
int open_descriptors() { return entries("/proc/self/fd"); }
int threads() { return entries("/proc/self/task"); }

// Waits (bounded) until `count()` is at most `target`; its last value.
template <class Count> int settles_to(int target, Count count, double within_ms = 3000)
{
    const double until = clock_real_ms() + within_ms;
    int now = count();
    while (now > target && clock_real_ms() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = count();
    }
    return now;
}

// Sleeps and wake-ups of every thread of this process so far.
long context_switches()
{
    long total = 0;
    DIR* d = opendir("/proc/self/task");
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string key;
        long value = 0;
        while (status >> key)
            if (key == "voluntary_ctxt_switches:" && status >> value)
                total += value;
    }
    closedir(d);
    return total;
}

sockaddr_in loopback(unsigned port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A client of the gateway through libtirpc's own stubs, whose calls give up
// after 10 s (a loaded machine is slow) unless told otherwise.
struct tirpc_client {
    int sock = RPC_ANYSOCK;
    CLIENT* client = nullptr;

    explicit tirpc_client(unsigned port)
    {
        sockaddr_in address = loopback(port);
        client = clnttcp_create(&address, DEVICE_CORE, DEVICE_CORE_VERSION, &sock, 0, 0);
        EXPECT_NE(client, nullptr);
        give_up_after(10000);
    }
    void give_up_after(long timeout_ms)
    {
        timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        if (client)
            clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char*>(&timeout));
    }
    ~tirpc_client() { hang_up(); }

    void hang_up()
    {
        if (client)
            clnt_destroy(client);
        client = nullptr;
        if (sock >= 0)
            close(sock);
        sock = -1;
    }

    // A link to `device`, holding its lock with `lock`; -1 when none was made.
    int link(const char* device, bool lock = false)
    {
        Create_LinkParms create{};
        create.device = const_cast<char*>(device);
        create.lockDevice = lock;
        Create_LinkResp created{};
        if (!client || create_link_1(&create, &created, client) != RPC_SUCCESS || created.error != 0)
            return -1;
        return created.lid;
    }

    // device_read of up to 80 bytes with an io_timeout of `io_timeout_ms`.
    clnt_stat read(int lid, unsigned io_timeout_ms, Device_ReadResp& answer)
    {
        Device_ReadParms read{};
        read.lid = lid;
        read.requestSize = 80;
        read.io_timeout = io_timeout_ms;
        answer = Device_ReadResp{};
        return device_read_1(&read, &answer, client);
    }

    // device_lock that waits up to `lock_timeout_ms` for another link's lock.
    clnt_stat lock(int lid, unsigned lock_timeout_ms, Device_Error& answer)
    {
        Device_LockParms lock{lid, VXI11_FLAG_WAITLOCK, lock_timeout_ms};
        answer = Device_Error{};
        return device_lock_1(&lock, &answer, client);
    }
};

int connect_to(unsigned port)
{
    net_address where;
    std::string error;
    EXPECT_TRUE(net_resolve("127.0.0.1", port, where, error)) << error;
    const int fd = net_connect(where, soon(), error);
    EXPECT_GE(fd, 0) << error;
    return fd;
}

// True when the server closed the connection before the deadline.
bool closed_by_server(int fd, double deadline_ms)
{
    char scrap[64];
    std::string error;
    for (;;) {
        const long n = net_read_some(fd, scrap, sizeof scrap, deadline_ms, error);
        if (n == 0)
            return false;
        if (n < 0)
            return true;
    }
}

void send_bytes(int fd, const std::string& data)
{
    std::string error;
    ASSERT_TRUE(net_write_all(fd, data.data(), data.size(), soon(), error)) << error;
}

// A Modbus TCP request frame: MBAP header (unit 1) and the PDU.
std::string modbus_frame(uint16_t tid, const bytes& pdu)
{
    std::string f = {char(tid >> 8), char(tid), 0, 0, char((pdu.size() + 1) >> 8), char(pdu.size() + 1), 1};
    f.append(pdu.begin(), pdu.end());
    return f;
}

// The PDU of the next answer; empty when none came before the deadline.
bytes modbus_answer(int fd, double deadline_ms)
{
    uint8_t header[7];
    std::size_t got = 0;
    std::string error;
    while (got < sizeof header) {
        const long n = net_read_some(fd, header + got, sizeof header - got, deadline_ms, error);
        if (n <= 0)
            return {};
        got += static_cast<std::size_t>(n);
    }
    bytes pdu(((header[4] << 8) | header[5]) - 1u);
    got = 0;
    while (got < pdu.size()) {
        const long n = net_read_some(fd, pdu.data() + got, pdu.size() - got, deadline_ms, error);
        if (n <= 0)
            return {};
        got += static_cast<std::size_t>(n);
    }
    return pdu;
}

bytes modbus_ask(int fd, const bytes& pdu)
{
    static uint16_t tid = 0;
    std::string error;
    const std::string frame = modbus_frame(++tid, pdu);
    if (!net_write_all(fd, frame.data(), frame.size(), soon(), error))
        return {};
    return modbus_answer(fd, soon());
}

struct BenchServers : ::testing::Test {
    bench_bus bus;
    modbus_server modbus;
    vxi11_server vxi11{bus};
    prologix_server prologix{bus};

    void SetUp() override
    {
        settings_clear();
        settings_set("bench", "handler", "0x81, 0x42");
        settings_set("bench", "silent", "dmm");
        std::string error;
        ASSERT_TRUE(bench_start(error)) << error;
    }
    void serve(server_limits limits = {})
    {
        modbus.configure(limits);
        vxi11.configure(limits);
        prologix.configure(limits);
        std::string error;
        ASSERT_TRUE(modbus.listen("127.0.0.1", 0, error)) << error;
        ASSERT_TRUE(vxi11.listen("127.0.0.1", 0, error)) << error;
        ASSERT_TRUE(prologix.listen("127.0.0.1", 0, error)) << error;
        modbus.start();
        vxi11.start();
        prologix.start();
    }
    void TearDown() override
    {
        bus.cancel();
        modbus.stop();
        vxi11.stop();
        prologix.stop();
    }
};

TEST(ModbusRequestCheck, ServesFourFunctionsWithinTheModulesBits)
{
    struct {
        bytes pdu;
        int exception;
    } cases[] = {
        {{1, 0, 0, 0, 24}, 0},
        {{2, 0, 16, 0, 8}, 0},
        {{5, 0, 23, 0xFF, 0}, 0},
        {{5, 0, 3, 0, 0}, 0},
        {{15, 0, 8, 0, 10, 2, 0xFF, 3}, 0},
        {{7}, 1},                        // read exception status
        {{0x41, 1, 2}, 1},               // no such function
        {{3, 0, 0, 0, 1}, 1},            // registers: the module has none
        {{1, 0, 0, 0, 0}, 3},            // count 0
        {{1, 0, 0, 0x07, 0xD1}, 3},      // count 2001
        {{2, 0, 0, 0x07, 0xD0}, 2},      // count 2000, beyond the bits
        {{2, 0, 0, 0, 25}, 2},           // one bit too many
        {{1, 0, 24, 0, 1}, 2},
        {{2, 0, 0, 0}, 3},               // truncated
        {{2, 0, 0, 0, 8, 0}, 3},         // one byte too many
        {{5, 0, 0, 0x12, 0x34}, 3},      // neither on nor off
        {{5, 0, 24, 0xFF, 0}, 2},
        {{15, 0, 0, 0, 9, 1, 0xFF}, 3},  // byte count short for 9 coils
        {{15, 0, 0, 0, 8, 1}, 3},        // the byte itself missing
        {{15, 0, 20, 0, 8, 1, 0xFF}, 2},
        {{15, 0, 0, 0, 0, 0}, 3},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const uint8_t b : c.pdu)
            shown += std::to_string(b) + " ";
        EXPECT_EQ(modbus_check_request(c.pdu.data(), static_cast<int>(c.pdu.size())), c.exception) << shown;
    }
}

// Every refused request gets its exception answer and leaves the connection
// open for the next one.
TEST_F(BenchServers, ModbusAnswersEveryRefusedRequestWithItsException)
{
    serve();
    const int fd = connect_to(modbus.port());
    struct {
        bytes pdu, answer;
    } cases[] = {
        {{7}, {0x87, 1}},
        {{0x41, 1, 2}, {0xC1, 1}},
        {{1, 0, 0, 0, 0}, {0x81, 3}},
        {{1, 0, 0, 0x07, 0xD1}, {0x81, 3}},
        {{2, 0, 0, 0, 25}, {0x82, 2}},
        {{15, 0, 0, 0, 9, 1, 0xFF}, {0x8F, 3}},
        {{5, 0, 9, 0xFF, 0}, {5, 0, 9, 0xFF, 0}},
        {{1, 0, 8, 0, 8}, {1, 1, 0x02}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modbus_ask(fd, c.pdu), c.answer) << "function " << int(c.pdu[0]);
    EXPECT_EQ(bench_inspect().fixture_low, 0x02);
    close(fd);
}

TEST_F(BenchServers, ARefusedReadOfInputsLeavesTheHandlerPortAlone)
{
    serve();
    const int fd = connect_to(modbus.port());
    EXPECT_EQ(modbus_ask(fd, {2, 0, 0, 0, 25}), (bytes{0x82, 2}));
    EXPECT_EQ(modbus_ask(fd, {2, 0, 0, 0, 8}), (bytes{2, 1, 0x81})) << "the first handler value is still to come";
    EXPECT_EQ(modbus_ask(fd, {2, 0, 0, 0, 8}), (bytes{2, 1, 0x42}));
    close(fd);
}

// One client's exceptions take no time of their own and hold nobody up.
TEST_F(BenchServers, ModbusExceptionsStallNeitherTheirClientNorAnother)
{
    serve();
    const int bad = connect_to(modbus.port());
    const int good = connect_to(modbus.port());
    std::string burst;
    for (uint16_t n = 0; n < 6; ++n)
        burst += modbus_frame(n, {1, 0, 0, 0, 0});
    const double start = clock_real_ms();
    send_bytes(bad, burst);
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(modbus_ask(good, {2, 0, 8, 0, 8}).size(), 3u);
    const double other_ms = clock_real_ms() - start;
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(modbus_answer(bad, soon()), (bytes{0x81, 3}));
    const double own_ms = clock_real_ms() - start;
    RecordProperty("other_client_ms", std::to_string(other_ms));
    RecordProperty("six_exceptions_ms", std::to_string(own_ms));
    // libmodbus alone spends 500 ms on each of them, with the bench locked.
    EXPECT_LT(own_ms, 1500);
    EXPECT_LT(other_ms, 1500);
    close(bad);
    close(good);
}

// libmodbus waits with select(), which cannot take a descriptor >= 1024.
TEST_F(BenchServers, ModbusServesAClientWhoseDescriptorIsAbove1024)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    constexpr int IDLE = 1100;
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * IDLE);
    if (files.rlim_cur < 2 * IDLE + 200 || setrlimit(RLIMIT_NOFILE, &files) != 0)
        GTEST_SKIP() << "this test needs " << 2 * IDLE + 200 << " descriptors";
    server_limits many;
    many.max_connections = many.max_per_address = 2 * IDLE;
    serve(many);
    const int base = open_descriptors();
    std::vector<int> idle;
    // Connected side by side: one after the other, loopback connects take
    // milliseconds each on some machines.
    const sockaddr_in to = loopback(vxi11.port());
    for (int n = 0; n < IDLE; ++n) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        idle.push_back(fd);
    }
    // Each connection has its descriptor here and one on the server's side.
    const double until = clock_real_ms() + 10000;
    while (open_descriptors() < base + 2 * IDLE && clock_real_ms() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(vxi11.connections(), std::size_t(IDLE));
    const int fd = connect_to(modbus.port());
    EXPECT_EQ(modbus_ask(fd, {2, 0, 8, 0, 8}).size(), 3u);
    close(fd);
    for (const int i : idle)
        close(i);
    EXPECT_EQ(settles_to(base, open_descriptors, 10000), base);
}

// A finished connection gives its descriptor back at once, not when the
// next client comes.
TEST_F(BenchServers, AClosedConnectionsDescriptorIsClosedAtOnce)
{
    serve();
    const int base = open_descriptors();
    for (const unsigned port : {modbus.port(), vxi11.port(), prologix.port()}) {
        const int fd = connect_to(port);
        send_bytes(fd, "\n");
        close(fd);
        EXPECT_EQ(settles_to(base, open_descriptors), base) << "port " << port;
    }
}

// device_read on the silent meter with a wait of an hour, from clients that
// then go away: their threads and descriptors end with them.
TEST_F(BenchServers, AReadWaitingForAClientThatWentAwayEndsWithIt)
{
    serve();
    const int base = threads(), base_descriptors = open_descriptors();
    for (int n = 0; n < 10; ++n) {
        tirpc_client client(vxi11.port());
        const int lid = client.link("gpib0,22");
        ASSERT_GE(lid, 0);
        client.give_up_after(100);
        Device_ReadResp answer{};
        EXPECT_EQ(client.read(lid, 3600 * 1000, answer), RPC_TIMEDOUT);
    }
    EXPECT_EQ(settles_to(base, threads), base);
    EXPECT_EQ(settles_to(base_descriptors, open_descriptors), base_descriptors);
}

// A closed client's lock wait and the Prologix lines it left behind (each a
// read of the silent meter, 500 ms apiece) end at once, with its thread and
// descriptor.
TEST_F(BenchServers, AClosedClientsLockWaitAndPrologixBacklogEndWithIt)
{
    serve();
    tirpc_client holder(vxi11.port());
    ASSERT_GE(holder.link("gpib0,5", true), 0);
    const int base_threads = threads(), base_descriptors = open_descriptors();
    {
        tirpc_client waiter(vxi11.port());
        const int lid = waiter.link("gpib0,5");
        ASSERT_GE(lid, 0);
        waiter.give_up_after(100);
        Device_Error answer{};
        EXPECT_EQ(waiter.lock(lid, 3600 * 1000, answer), RPC_TIMEDOUT);
    }
    EXPECT_EQ(settles_to(base_threads, threads), base_threads) << "lock wait";
    EXPECT_EQ(settles_to(base_descriptors, open_descriptors), base_descriptors) << "lock wait";

    const int fd = connect_to(prologix.port());
    std::string backlog = "++auto 1\n++addr 22\n";
    for (int n = 0; n < 100; ++n)
        backlog += "?\n";
    send_bytes(fd, backlog);
    close(fd);
    EXPECT_EQ(settles_to(base_threads, threads), base_threads) << "Prologix backlog";
    EXPECT_EQ(settles_to(base_descriptors, open_descriptors), base_descriptors) << "Prologix backlog";
}

// A read or lock wait that a client wants to last an hour ends at the
// server's own limit (the idle timeout) with its timeout error.
TEST_F(BenchServers, WaitsEndAtTheServersLimitWhateverTheClientAskedFor)
{
    server_limits brief;
    brief.idle_timeout_ms = 400;
    serve(brief);
    tirpc_client holder(vxi11.port());
    ASSERT_GE(holder.link("gpib0,5", true), 0);
    // The holder keeps its connection busy, so that the idle timeout leaves it open.
    std::atomic<bool> done{false};
    std::thread pinging([&] {
        while (!done) {
            Device_Error ignored{};
            Device_Link none = -1;
            device_unlock_1(&none, &ignored, holder.client);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    tirpc_client client(vxi11.port());
    const int meter = client.link("gpib0,22"), supply = client.link("gpib0,5");
    ASSERT_GE(meter, 0);
    ASSERT_GE(supply, 0);
    const double start = clock_real_ms();
    Device_ReadResp read{};
    ASSERT_EQ(client.read(meter, 3600 * 1000, read), RPC_SUCCESS);
    EXPECT_EQ(read.error, VXI11_ERR_IO_TIMEOUT);
    const double read_ms = clock_real_ms() - start;
    Device_Error lock{};
    ASSERT_EQ(client.lock(supply, 3600 * 1000, lock), RPC_SUCCESS);
    EXPECT_EQ(lock.error, VXI11_ERR_LOCKED);
    const double lock_ms = clock_real_ms() - start - read_ms;
    done = true;
    pinging.join();
    RecordProperty("read_ms", std::to_string(read_ms));
    RecordProperty("lock_wait_ms", std::to_string(lock_ms));
    for (const double ms : {read_ms, lock_ms}) {
        EXPECT_GE(ms, 350);
        EXPECT_LT(ms, 5000);
    }
}

// The most memory this process has held at once, in kB.
long peak_resident_kb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key)
        if (key == "VmHWM:" && status >> value)
            return value;
    return -1;
}

// A VXI-11 call record of `args` (RPC header with null credentials), record
// marked as one last fragment.
std::string vxi11_call(uint32_t xid, uint32_t proc, const std::vector<uint32_t>& args)
{
    std::vector<uint32_t> words = {xid, 0, 2, DEVICE_CORE, DEVICE_CORE_VERSION, proc, 0, 0, 0, 0};
    words.insert(words.end(), args.begin(), args.end());
    words.resize(words.size() + 4); // a few bytes of payload, far fewer than declared
    std::string record;
    const auto put = [&record](uint32_t w) {
        for (int shift = 24; shift >= 0; shift -= 8)
            record += static_cast<char>(w >> shift);
    };
    put(0x80000000u | static_cast<uint32_t>(4 * words.size()));
    for (uint32_t w : words)
        put(w);
    return record;
}

// A counted field is taken apart only as far as the record holds it: a
// record of 80 bytes that declares a device name, write data or command data
// of nearly 4 GB is refused as garbage without the server taking the memory.
TEST_F(BenchServers, ARecordThatDeclaresMoreThanItHoldsTakesNoMemoryForIt)
{
    serve();
    constexpr uint32_t HUGE_COUNT = 0xF0000000u;
    const struct {
        const char* call;
        uint32_t proc;
        std::vector<uint32_t> args; // up to and with the count
    } cases[] = {
        {"create_link", CREATE_LINK, {1, 0, 0, HUGE_COUNT}},
        {"device_write", DEVICE_WRITE, {0, 0, 0, 0, HUGE_COUNT}},
        {"device_docmd", DEVICE_DOCMD, {0, 0, 0, 0, 0, 0, 0, HUGE_COUNT}},
    };
    const long before = peak_resident_kb();
    uint32_t xid = 0;
    for (const auto& c : cases) {
        for (int n = 0; n < 5; ++n) {
            const int fd = connect_to(vxi11.port());
            send_bytes(fd, vxi11_call(++xid, c.proc, c.args));
            // The answer is GARBAGE_ARGS (accept status 4) to the same xid.
            char reply[28] = {};
            std::size_t got = 0;
            std::string error;
            while (got < sizeof reply) {
                const long r = net_read_some(fd, reply + got, sizeof reply - got, soon(), error);
                if (r <= 0)
                    break;
                got += static_cast<std::size_t>(r);
            }
            ASSERT_EQ(got, sizeof reply) << c.call << ": no answer (" << error << ")";
            EXPECT_EQ(static_cast<unsigned char>(reply[7]), xid & 0xFF) << c.call;
            EXPECT_EQ(reply[27], GARBAGE_ARGS) << c.call;
            close(fd);
        }
    }
    EXPECT_LT(peak_resident_kb() - before, 64 * 1024) << "kB more at the peak";
}

// Waits block: while reads wait on the silent meter and clients sit idle,
// the server's threads sleep until something happens.
TEST_F(BenchServers, WaitingAndIdleConnectionsDoNotWakeTheServer)
{
    serve();
    std::vector<int> fds;
    std::vector<std::thread> readers;
    for (int n = 0; n < 4; ++n) {
        fds.push_back(connect_to(prologix.port()));
        fds.push_back(connect_to(modbus.port()));
        readers.emplace_back([this] {
            std::string data;
            bool end = false;
            bus.read(22, 80, '\n', clock_real_ms() + 1500, data, end);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = context_switches();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long woken = context_switches() - before;
    RecordProperty("wake_ups_per_s", std::to_string(woken));
    EXPECT_LT(woken, 50) << "short sleeps wake a waiting thread hundreds of times a second";
    for (auto& r : readers)
        r.join();
    for (const int fd : fds)
        close(fd);
}

TEST_F(BenchServers, ConnectionsBeyondTheLimitAreClosedAndTakenAgainWhenOneEnds)
{
    server_limits two;
    two.max_connections = 2;
    serve(two);
    const int first = connect_to(modbus.port());
    const int second = connect_to(modbus.port());
    EXPECT_EQ(modbus_ask(first, {1, 0, 0, 0, 8}).size(), 3u);
    EXPECT_EQ(modbus_ask(second, {1, 0, 0, 0, 8}).size(), 3u);
    testing::internal::CaptureStderr();
    const int third = connect_to(modbus.port());
    EXPECT_TRUE(closed_by_server(third, soon()));
    close(third);
    const int fourth = connect_to(modbus.port());
    EXPECT_TRUE(closed_by_server(fourth, soon()));
    close(fourth);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("m2-bench: Modbus: 127.0.0.1:"), std::string::npos) << said;
    EXPECT_EQ(said.find("--max-connections"), said.rfind("--max-connections")) << "said once: " << said;
    close(first);
    EXPECT_EQ(settles_to(1, [this] { return int(modbus.connections()); }), 1);
    const int again = connect_to(modbus.port());
    EXPECT_EQ(modbus_ask(again, {1, 0, 0, 0, 8}).size(), 3u);
    close(again);
    close(second);
}

// A connection to `port` from the loopback address 127.0.0.`host`.
int connect_from(unsigned host, unsigned port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = loopback(0);
    from.sin_addr.s_addr = htonl(0x7f000000u | host);
    const sockaddr_in to = loopback(port);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    return fd;
}

// One client that takes every place it can leaves the others theirs: with
// the default limits, a client from 127.0.0.1 that opens as many connections
// as the server takes gets its share, and one from 127.0.0.2 is served.
TEST_F(BenchServers, OneAddressHoldingEveryConnectionLeavesAnotherServed)
{
    const server_limits limits;
    ASSERT_LT(limits.max_per_address, limits.max_connections);
    serve(limits);
    testing::internal::CaptureStderr();
    std::vector<int> greedy;
    unsigned served = 0;
    for (unsigned n = 0; n < limits.max_connections; ++n) {
        greedy.push_back(connect_from(1, modbus.port()));
        served += modbus_ask(greedy.back(), {1, 0, 0, 0, 8}).size() == 3;
    }
    EXPECT_EQ(served, limits.max_per_address);
    const int other = connect_from(2, modbus.port());
    EXPECT_EQ(modbus_ask(other, {1, 0, 0, 0, 8}).size(), 3u) << "a client of another address is served";
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("m2-bench: Modbus: 127.0.0.1:"), std::string::npos) << said;
    EXPECT_EQ(said.find("--max-per-address"), said.rfind("--max-per-address")) << "said once: " << said;
    EXPECT_NE(said.find("--max-per-address"), std::string::npos) << said;
    // A place of the greedy one given up is its own to take again.
    for (const int fd : greedy)
        close(fd);
    EXPECT_EQ(settles_to(1, [this] { return int(modbus.connections()); }), 1);
    const int again = connect_from(1, modbus.port());
    EXPECT_EQ(modbus_ask(again, {1, 0, 0, 0, 8}).size(), 3u);
    close(again);
    close(other);
}

TEST_F(BenchServers, IdleConnectionsAreClosedAfterTheIdleTimeout)
{
    server_limits brief;
    brief.idle_timeout_ms = 300;
    serve(brief);
    testing::internal::CaptureStderr();
    for (const unsigned port : {modbus.port(), vxi11.port(), prologix.port()}) {
        const int fd = connect_to(port);
        const double start = clock_real_ms();
        EXPECT_TRUE(closed_by_server(fd, start + 5000)) << "port " << port;
        EXPECT_GE(clock_real_ms() - start, 250) << "port " << port;
        close(fd);
    }
    // A frame cut short counts as idle too.
    const int fd = connect_to(modbus.port());
    send_bytes(fd, modbus_frame(1, {2, 0, 0, 0, 8}).substr(0, 9));
    EXPECT_TRUE(closed_by_server(fd, soon()));
    close(fd);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("(--idle-timeout): connection closed"), std::string::npos) << said;
}

// A connection that has sent nothing since it opened goes after the first-
// request timeout; one that has sent a request is kept to the idle timeout.
TEST_F(BenchServers, AConnectionThatNeverSendsGoesSoonerThanOneThatWentQuiet)
{
    server_limits limits;
    limits.idle_timeout_ms = 60 * 1000;
    limits.first_request_timeout_ms = 300;
    serve(limits);
    testing::internal::CaptureStderr();
    const struct {
        unsigned port;
        std::string request;
    } cases[] = {
        {modbus.port(), modbus_frame(1, {2, 0, 8, 0, 8})},
        {vxi11.port(), vxi11_call(1, 0, {})},
        {prologix.port(), "++ver\n"},
    };
    for (const auto& c : cases) {
        const int silent = connect_to(c.port), spoke = connect_to(c.port);
        send_bytes(spoke, c.request);
        const double start = clock_real_ms();
        EXPECT_TRUE(closed_by_server(silent, start + 5000)) << "port " << c.port;
        EXPECT_GE(clock_real_ms() - start, 250) << "port " << c.port;
        EXPECT_FALSE(closed_by_server(spoke, clock_real_ms() + 700)) << "port " << c.port;
        close(silent);
        close(spoke);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("since it opened (--first-request-timeout): connection closed"), std::string::npos) << said;
    EXPECT_EQ(said.find("(--idle-timeout)"), std::string::npos) << said;
}

TEST(ClientLog, EscapesControlCharactersBytesAbove0x7EAndBackslashes)
{
    const struct {
        std::string text, logged;
    } cases[] = {
        {"OUTP ON ~", "OUTP ON ~"},
        {"\x1b[2J\x1b[31mfake", "\\x1b[2J\\x1b[31mfake"},
        {"a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
        {std::string("\0\x7f\x80\xff", 4), "\\x00\\x7f\\x80\\xff"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"C:\\x1b", "C:\\\\x1b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client_log_escape(c.text), c.logged);
}

// What the log says of unknown commands: the lines quoting one, the lines
// m2-bench said about clients, and the sum of the counts of lines dropped.
struct log_tally {
    int quoted = 0, lines = 0, notes = 0;
    long dropped = 0;

    explicit log_tally(const std::string& said)
    {
        std::istringstream in(said);
        for (std::string line; std::getline(in, line);) {
            quoted += line.find("unknown command") != std::string::npos;
            lines += line.rfind("m2-bench: ", 0) == 0;
            for (const char* count : {"lines about this connection were dropped", "lines about clients were dropped"})
                if (const auto at = line.find(count); at != std::string::npos) {
                    const auto start = line.rfind(": ", at - 2) + 2;
                    dropped += std::stol(line.substr(start, at - start));
                    ++notes;
                }
        }
    }
};

// Sends `lines` on a new Prologix connection, waits for the reply to a
// ++ver after them (so that all were taken), and closes it.
void send_prologix_lines(unsigned port, const std::string& lines)
{
    const int fd = connect_to(port);
    send_bytes(fd, lines + "++ver\n");
    char scrap[64];
    std::string error;
    EXPECT_GT(net_read_some(fd, scrap, sizeof scrap, soon(), error), 0) << "every line was taken: " << error;
    close(fd);
}

// One more line, once a count may be said again, says what was dropped last.
void flush_dropped(unsigned port)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(LOG_NOTE_MS + 2 * LOG_ALL_REFILL_MS)));
    send_prologix_lines(port, "++addr 5\nBOGUS\n");
}

// The bench quotes commands it does not know: an escape sequence a client
// sent reaches the log escaped, and a flood of them a few lines and the
// count of those dropped.
TEST_F(BenchServers, ClientBytesReachTheLogEscapedAndAFloodOfLinesIsCounted)
{
    serve();
    notice_set_sink(client_log_notice);
    const int base = threads();
    testing::internal::CaptureStderr();
    constexpr int UNKNOWN = 200;
    std::string lines = "++addr 5\n\x1b\x1b[2J\x1b\x1b[31mfake: supply OFF\n"; // ESC escaped for the adapter
    for (int n = 0; n < UNKNOWN; ++n)
        lines += "BOGUS\n";
    send_prologix_lines(prologix.port(), lines);
    settles_to(base, threads);
    flush_dropped(prologix.port());
    settles_to(base, threads);
    const std::string said = testing::internal::GetCapturedStderr();
    notice_set_sink(nullptr);
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    EXPECT_NE(said.find("simulated psu: unknown command \"\\x1b[2J\\x1b[31mfake: supply OFF\" ignored"),
              std::string::npos)
        << said;
    const log_tally tally(said);
    EXPECT_LE(tally.quoted, LOG_BURST + 5);
    EXPECT_EQ(tally.quoted + tally.dropped - 1, UNKNOWN + 1) << said;
}

// Connections that come and go each have a share of their own, but all
// together are held to theirs: a flood through many short connections
// writes no more lines than that share allows, and every line is counted.
TEST_F(BenchServers, ConnectionsThatComeAndGoAreLimitedTogetherAndEveryLineIsCounted)
{
    serve();
    notice_set_sink(client_log_notice);
    const int base = threads();
    testing::internal::CaptureStderr();
    constexpr int CONNECTIONS = 30, UNKNOWN = LOG_BURST + 2;
    std::string lines = "++addr 5\n";
    for (int n = 0; n < UNKNOWN; ++n)
        lines += "BOGUS\n";
    const double start = clock_real_ms();
    for (int n = 0; n < CONNECTIONS; ++n)
        send_prologix_lines(prologix.port(), lines);
    settles_to(base, threads);
    const double took_ms = clock_real_ms() - start;
    flush_dropped(prologix.port());
    settles_to(base, threads);
    const std::string said = testing::internal::GetCapturedStderr();
    notice_set_sink(nullptr);
    const log_tally tally(said);
    // A count of lines dropped at most once a second, the flush's included.
    EXPECT_LE(tally.notes, took_ms / LOG_NOTE_MS + 2) << "in " << took_ms << " ms: " << said;
    EXPECT_LE(tally.lines, LOG_ALL_BURST + took_ms / LOG_ALL_REFILL_MS + took_ms / LOG_NOTE_MS + 4)
        << "in " << took_ms << " ms";
    EXPECT_NE(said.find("lines about clients were dropped (all together at most"), std::string::npos) << said;
    EXPECT_EQ(tally.quoted + tally.dropped, CONNECTIONS * UNKNOWN + 1) << said;
}

TEST(PrologixHostLines, ALineWithoutEndKeepsOnlyWhatAnInstrumentTakes)
{
    fake_peer peer;
    peer.listen_at(22);
    prologix_server adapter(peer);
    std::string error;
    ASSERT_TRUE(adapter.listen("127.0.0.1", 0, error)) << error;
    adapter.start();
    const int fd = connect_to(adapter.port());
    testing::internal::CaptureStderr();
    send_bytes(fd, "++addr 22\n");
    const std::string chunk(1 << 16, 'x');
    for (int n = 0; n < 64; ++n) // 4 MB, no line end
        send_bytes(fd, chunk);
    send_bytes(fd, "\nshort\n++ver\n");
    std::string reply;
    char buffer[256];
    while (reply.find("\r\n") == std::string::npos) {
        const long n = net_read_some(fd, buffer, sizeof buffer, soon(), error);
        ASSERT_GT(n, 0) << "no answer to ++ver after the long line";
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string said = testing::internal::GetCapturedStderr();
    const auto log = peer.log();
    ASSERT_EQ(log.size(), 2u);
    ASSERT_EQ(log[0].data.size(), BENCH_MESSAGE_LIMIT + 2) << "the line went on whole";
    EXPECT_EQ(log[0].data, std::string(BENCH_MESSAGE_LIMIT, 'x') + "\r\n");
    EXPECT_EQ(log[1].data, "short\r\n");
    const std::string cut = "a line longer than 1024 characters";
    EXPECT_NE(said.find(cut), std::string::npos) << said;
    EXPECT_EQ(said.find(cut), said.rfind(cut)) << "said once: " << said;
    close(fd);
}

} // namespace
