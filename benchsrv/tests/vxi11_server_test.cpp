// The bench server's VXI-11 gateway driven by our client over loopback, with
// a scripted bus behind it.
#include "bench/bench.h"
#include "benchsrv/bench_bus.h"
#include "benchsrv/tests/fake_peer.h"
#include "benchsrv/vxi11_server.h"
#include "ieee488/vxi11.h"
#include "ieee488/vxi11_client.h"
#include "ieee488/vxi11_codes.h"
#include "platform/clock.h"
#include "platform/settings.h"

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A transfer of `ms` from now for one client call; each call takes a fresh one.
transfer& within(double ms)
{
    // One object per thread, overwritten by each call, so the reference is good only until the
    // same thread asks for the next transfer: two of them cannot be held side by side. Being
    // thread_local lets a reader thread and the main thread of a test each run a client call
    // without touching the other's deadline.
    thread_local transfer t(0);
    t = transfer(ms);
    return t;
}

// Fixture with a gateway on a loopback port and one scripted instrument at bus address 22. The
// peer is declared before the server because the server keeps a reference to it: members are
// destroyed in reverse order, so the server stops while its bus still exists.
struct Vxi11Server : ::testing::Test {
    fake_peer peer;
    vxi11_server server{peer};
    net_address where;

    void SetUp() override
    {
        std::string error;
        // Port 0 lets the system pick a free port, so the number is known only after this call;
        // resolving the address further down therefore has to follow it.
        ASSERT_TRUE(server.listen("127.0.0.1", 0, error)) << error;
        server.start();
        ASSERT_TRUE(net_resolve("127.0.0.1", server.port(), where, error)) << error;
        // Only address 22 listens. Tests that need a write to fail use another address, such as 9,
        // and rely on this being the only one set up here.
        peer.listen_at(22);
    }

    // A failed ASSERT leaves only this helper, not the test that called it, so a test goes on with
    // an unconnected client and reports further failures after the first one.
    void connect(vxi11_client& client)
    {
        std::string error;
        ASSERT_TRUE(client.connect(where, server.port(), within(2000), error)) << error;
    }

    int link(vxi11_client& client, const std::string& device)
    {
        // A refused link is reported with the device name but does not stop the test. The receive
        // size is checked on every link because the gateway promises the same constant whatever
        // the device is.
        int lid = -1;
        std::size_t max_recv = 0;
        EXPECT_EQ(client.create_link(device, within(2000), lid, max_recv), 0) << device;
        EXPECT_EQ(max_recv, VXI11_MAX_RECV);
        return lid;
    }

    // A client through libtirpc's own client and the rpcgen stubs; its
    // socket in `sock`.
    CLIENT* tirpc_client(int& sock)
    {
        // The port is filled in, so libtirpc connects straight to it; with port 0 it would ask a
        // portmapper, which the test host need not run. The two zero sizes pick the library's
        // default buffers. With RPC_ANYSOCK in `sock` the library opens the socket itself and
        // stores it there.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return clnttcp_create(&address, DEVICE_CORE, DEVICE_CORE_VERSION, &sock, 0, 0);
    }

    // A link to `device` made through `client`, holding its lock with `lock`.
    static int tirpc_link(CLIENT* client, const char* device, bool lock = false)
    {
        // Zeroed first, so the client id and the lock timeout go out as 0. The const_cast is
        // needed because the rpcgen struct has a plain char pointer; encoding only reads the name.
        Create_LinkParms create{};
        create.device = const_cast<char*>(device);
        create.lockDevice = lock;
        Create_LinkResp created{};
        EXPECT_EQ(create_link_1(&create, &created, client), RPC_SUCCESS);
        EXPECT_EQ(created.error, 0);
        return created.lid;
    }

    static transfer& soon() { return within(2000); }
};

TEST(Vxi11DeviceName, Parses)
{
    // On success the address counts, with -1 for the interface itself; on failure only the error
    // counts. What follows the comma decides between errors: "2,5" contains another comma and
    // gives 3, while "022" has too many digits and gives 1, as do "x" and nothing at all. 30 is
    // the last valid address, 31 gives 21.
    struct {
        const char* name;
        bool ok;
        int address;
        int error;
    } cases[] = {
        {"gpib0", true, -1, 0},      {"gpib0,22", true, 22, 0}, {"GPIB0,5", true, 5, 0},
        {"gpib0,0", true, 0, 0},     {"gpib0,30", true, 30, 0}, {"gpib0,31", false, 0, 21},
        {"gpib0,", false, 0, 1},     {"gpib0,x", false, 0, 1},  {"gpib0,2,5", false, 0, 3},
        {"gpib1,22", false, 0, 3},   {"inst0", false, 0, 3},    {"", false, 0, 3},
        {"gpib0,022", false, 0, 1},
    };
    for (const auto& c : cases) {
        // 99 is in none of the rows, so a parser that reports success without setting the address
        // fails the comparison.
        int address = 99, error = 0;
        EXPECT_EQ(vxi11_parse_device(c.name, address, error), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(address, c.address) << c.name;
        else
            EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(Vxi11Server, WriteCarriesEndAndReadStopsAtTermCharOrEnd)
{
    vxi11_client client;
    connect(client);
    const int lid = link(client, "gpib0,22");
    std::size_t written = 0;
    // Sent without the END flag, so the peer has to log it as a separate message whose end is
    // false; the gateway must not join it with the next write or add an end of its own.
    EXPECT_EQ(client.write(lid, "f1r0", 4, 0, soon(), written), 0);
    EXPECT_EQ(client.write(lid, "s1\n", 3, VXI11_FLAG_END, soon(), written), 0);
    EXPECT_EQ(written, 3u);
    const auto log = peer.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].data, "f1r0");
    EXPECT_FALSE(log[0].end);
    EXPECT_EQ(log[1].data, "s1\n");
    EXPECT_TRUE(log[1].end);

    std::string data;
    int reason = 0;
    // The first reply ends without END, so only the termination character can stop the read; the
    // second has both at its last byte, and both reason bits must be set together.
    peer.reply(22, "1.5\r\n", false);
    peer.reply(22, "2.5\r\n", true);
    EXPECT_EQ(client.read(lid, 80, '\n', soon(), data, reason), 0);
    EXPECT_EQ(data, "1.5\r\n");
    EXPECT_EQ(reason, VXI11_REASON_CHR);
    EXPECT_EQ(client.read(lid, 80, '\n', soon(), data, reason), 0);
    EXPECT_EQ(data, "2.5\r\n");
    EXPECT_EQ(reason, VXI11_REASON_CHR | VXI11_REASON_END);

    // Eight bytes, read with a request of 3 and no termination character (-1). The first read
    // stops on the count alone, and the other five bytes must stay on the bus side for the next
    // read, which gets "45678" and the end.
    peer.reply(22, "12345678", true);
    EXPECT_EQ(client.read(lid, 3, -1, soon(), data, reason), 0);
    EXPECT_EQ(data, "123");
    EXPECT_EQ(reason, VXI11_REASON_REQCNT);
    EXPECT_EQ(client.read(lid, 80, -1, soon(), data, reason), 0);
    EXPECT_EQ(data, "45678");
    EXPECT_EQ(reason, VXI11_REASON_END);
}

TEST_F(Vxi11Server, ErrorsOfLinksAndAddresses)
{
    vxi11_client client;
    connect(client);
    std::size_t written = 0;
    std::string data;
    int reason = 0;

    // Making a link does not ask the bus whether anyone listens at the address, so this succeeds.
    // The missing instrument shows only at the write, as an I/O error with nothing written.
    const int absent = link(client, "gpib0,9");
    EXPECT_EQ(client.write(absent, "x", 1, VXI11_FLAG_END, soon(), written), 17) << "no listener";
    EXPECT_EQ(written, 0u);

    int lid = 0;
    std::size_t max_recv = 0;
    EXPECT_EQ(client.create_link("gpib0,31", soon(), lid, max_recv), 21);
    EXPECT_EQ(client.create_link("inst0", soon(), lid, max_recv), 3);

    const int meter = link(client, "gpib0,22");
    // From here on the link number is unknown to the session, so write, read and a second destroy
    // must all answer 4 (invalid link), the same as for the number 12345, which this connection
    // was not given.
    EXPECT_EQ(client.destroy_link(meter, soon()), 0);
    EXPECT_EQ(client.write(meter, "x", 1, VXI11_FLAG_END, soon(), written), 4);
    EXPECT_EQ(client.read(meter, 10, -1, soon(), data, reason), 4);
    EXPECT_EQ(client.destroy_link(meter, soon()), 4);
    EXPECT_EQ(client.write(12345, "x", 1, 0, soon(), written), 4);
}

TEST_F(Vxi11Server, SilentInstrumentGivesIoTimeoutBeforeTheClientsDeadline)
{
    vxi11_client client;
    connect(client);
    const int lid = link(client, "gpib0,22");
    std::string data;
    int reason = 0;
    // No reply is queued, so the read can end only by a timeout. The lower bound shows that the
    // server really waited, the upper one that it answered close to the client's 300 ms.
    const double start = clock_real_ms();
    EXPECT_EQ(client.read(lid, 80, '\n', within(300), data, reason), VXI11_ERR_IO_TIMEOUT);
    const double took = clock_real_ms() - start;
    RecordProperty("silent_read_ms", std::to_string(took));
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 300 + 50);
    // The timeout came as an ordinary answer of the server, so the connection has to remain usable
    // for the next call.
    EXPECT_TRUE(client.connected());
}

TEST_F(Vxi11Server, IfcGoesThroughDocmdOnTheInterfaceLinkOnly)
{
    vxi11_client client;
    connect(client);
    const int bus = link(client, "gpib0");
    const int meter = link(client, "gpib0,22");
    // The interface link reaches the bus's interface clear and the count goes to 1. The two
    // refusals after it must leave the count at 1, which shows that they were turned away before
    // reaching the bus.
    EXPECT_EQ(client.docmd(bus, VXI11_CMD_IFC, soon()), 0);
    EXPECT_EQ(peer.ifc_count(), 1);
    EXPECT_EQ(client.docmd(meter, VXI11_CMD_IFC, soon()), 8);
    EXPECT_EQ(client.docmd(bus, 0x020000, soon()), 8) << "send-command is not offered";
    EXPECT_EQ(peer.ifc_count(), 1);
    std::size_t written = 0;
    // There is no instrument behind the interface link, so data cannot be written to it: 8, not an
    // I/O error.
    EXPECT_EQ(client.write(bus, "x", 1, 0, soon(), written), 8);
}

TEST_F(Vxi11Server, ALockedDeviceRefusesOtherLinksUntilUnlockedOrItsLinkGoes)
{
    // The lock holder talks through libtirpc's own client and the rpcgen stubs.
    int sock = RPC_ANYSOCK;
    CLIENT* holder = tirpc_client(sock);
    ASSERT_NE(holder, nullptr);
    Device_Link held = tirpc_link(holder, "gpib0,22");
    // Flags 0 and timeout 0: the lock is taken at once or refused, with no waiting.
    Device_LockParms lock{held, 0, 0};
    Device_Error result{};
    ASSERT_EQ(device_lock_1(&lock, &result, holder), RPC_SUCCESS);
    EXPECT_EQ(result.error, 0);

    vxi11_client other;
    connect(other);
    const int lid = link(other, "gpib0,22");
    std::size_t written = 0;
    // The write has no wait flag either, so it comes back with 11 straight away instead of waiting
    // for the holder to unlock.
    EXPECT_EQ(other.write(lid, "a", 1, 0, soon(), written), 11);
    ASSERT_EQ(device_unlock_1(&held, &result, holder), RPC_SUCCESS);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(other.write(lid, "b", 1, 0, soon(), written), 0);
    // The lock was already given back above, so a second unlock has nothing to release and must
    // say so with 12 rather than succeed quietly.
    ASSERT_EQ(device_unlock_1(&held, &result, holder), RPC_SUCCESS);
    EXPECT_EQ(result.error, 12) << "no lock held";

    ASSERT_EQ(device_lock_1(&lock, &result, holder), RPC_SUCCESS);
    EXPECT_EQ(other.write(lid, "c", 1, 0, soon(), written), 11);
    // The holder takes the lock again and destroys the link without unlocking first; the next
    // write by the other client proves that the lock went with the link.
    ASSERT_EQ(destroy_link_1(&held, &result, holder), RPC_SUCCESS);
    EXPECT_EQ(other.write(lid, "d", 1, 0, soon(), written), 0);
    clnt_destroy(holder);
    close(sock);
    // "a" and "c" were refused by the lock check, which comes before any bus traffic, so the peer
    // must have seen only "b" and "d".
    const auto log = peer.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].data, "b");
    EXPECT_EQ(log[1].data, "d");
}

// A client that never destroys its links gets out of resources beyond the
// limit, and a link again once it has given one up.
TEST_F(Vxi11Server, LinksBeyondTheLimitAreRefusedAsOutOfResources)
{
    vxi11_client client;
    connect(client);
    // Interface links and instrument links alternate to show that both kinds count towards the
    // same limit.
    std::vector<int> links;
    for (std::size_t n = 0; n < VXI11_MAX_LINKS; ++n)
        links.push_back(link(client, n % 2 ? "gpib0,22" : "gpib0"));
    int lid = -1;
    std::size_t max_recv = 0;
    EXPECT_EQ(client.create_link("gpib0,22", soon(), lid, max_recv), VXI11_ERR_OUT_OF_RESOURCES);
    // Giving up a single link must free exactly the room that the next create_link needs.
    EXPECT_EQ(client.destroy_link(links.back(), soon()), 0);
    EXPECT_EQ(client.create_link("gpib0,22", soon(), lid, max_recv), 0);
    vxi11_client other;
    connect(other);
    EXPECT_EQ(other.create_link("gpib0,22", soon(), lid, max_recv), 0) << "the limit is each connection's own";
}

// A lock holder that goes without unlocking or destroying its link leaves
// the device free once its connection has ended.
TEST_F(Vxi11Server, ALockGoesWithTheConnectionOfItsLink)
{
    int sock = RPC_ANYSOCK;
    CLIENT* holder = tirpc_client(sock);
    ASSERT_NE(holder, nullptr);
    // The lock is taken as part of creating the link, so this also covers the lockDevice flag. The
    // returned link number is dropped because the holder makes no further call.
    tirpc_link(holder, "gpib0,22", true);

    vxi11_client other;
    connect(other);
    const int lid = link(other, "gpib0,22");
    std::size_t written = 0;
    EXPECT_EQ(other.write(lid, "a", 1, 0, soon(), written), VXI11_ERR_LOCKED);
    clnt_destroy(holder);
    close(sock);
    // Starts as locked so that the loop runs at least once. The server notices the closed
    // connection in its own time, so the write is repeated for up to 2 seconds; any other result,
    // good or bad, ends the loop and is then checked.
    int error = VXI11_ERR_LOCKED;
    for (const double until = clock_real_ms() + 2000; error == VXI11_ERR_LOCKED && clock_real_ms() < until;)
        error = other.write(lid, "b", 1, 0, soon(), written);
    EXPECT_EQ(error, 0);
}

TEST_F(Vxi11Server, OneWaitingLinkDoesNotStallAnotherConnection)
{
    // The reply is already queued but held back, so the read at address 9 stays on the bus until
    // release, for as long as the test wants.
    peer.hold(9);
    peer.reply(9, "late\n");
    vxi11_client slow, fast;
    connect(slow);
    connect(fast);
    const int held = link(slow, "gpib0,9");
    std::string slow_data;
    // A value no call is expected to return, so a read that left no result cannot pass for
    // success. It is read only after join, which is what makes sharing it between the threads
    // correct.
    int slow_error = -100;
    std::thread reader([&] {
        int reason = 0;
        // The 20 seconds are far longer than the rest of the test takes, so that the held read
        // cannot end by its own timeout and spoil the check that it is still waiting.
        slow_error = slow.read(held, 80, '\n', within(20000), slow_data, reason);
    });
    // The fast client may start only when the slow read has really reached the bus; otherwise its
    // calls could be over before there was anything to be stalled by.
    while (!peer.waiting_on(9))
        std::this_thread::yield();

    const int meter = link(fast, "gpib0,22");
    std::size_t written = 0;
    std::string data;
    int reason = 0;
    peer.reply(22, "3.3\n");
    EXPECT_EQ(fast.write(meter, "?\n", 2, VXI11_FLAG_END, soon(), written), 0);
    EXPECT_EQ(fast.read(meter, 80, '\n', soon(), data, reason), 0);
    EXPECT_EQ(data, "3.3\n");
    EXPECT_TRUE(peer.waiting_on(9)) << "the held read is still waiting while the other link was served";

    // The release must come before the join, which would otherwise last until the slow read's own
    // timeout.
    peer.release(9);
    reader.join();
    EXPECT_EQ(slow_error, 0);
    EXPECT_EQ(slow_data, "late\n");
}

TEST_F(Vxi11Server, RpcLayerAnswersNullProcWrongVersionAndUnknownProcedures)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{5, 0};
    // The cast goes through void (*)() because the type of xdr_void differs from xdrproc_t, and a
    // direct cast between the two makes GCC warn.
    const xdrproc_t none = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    struct {
        unsigned long version, procedure;
        clnt_stat expected;
    } cases[] = {
        {DEVICE_CORE_VERSION, 0, RPC_SUCCESS},
        {DEVICE_CORE_VERSION, 99, RPC_PROCUNAVAIL},
        {2, 0, RPC_PROGVERSMISMATCH},
    };
    for (const auto& c : cases) {
        int sock = RPC_ANYSOCK;
        // Creating the client only connects; the program version is not checked until a call is
        // made. That is why version 2 gets a client here and the mismatch appears in clnt_call.
        CLIENT* client = clnttcp_create(&address, DEVICE_CORE, c.version, &sock, 0, 0);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(clnt_call(client, c.procedure, none, nullptr, none, nullptr, wait), c.expected)
            << "version " << c.version << " procedure " << c.procedure;
        clnt_destroy(client);
        close(sock);
    }

    // A record that is no RPC call ends the connection.
    std::string error;
    const int fd = net_connect(where, clock_real_ms() + 2000, error);
    ASSERT_GE(fd, 0) << error;
    const unsigned char garbage[] = {0x80, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(net_write_all(fd, garbage, sizeof garbage, clock_real_ms() + 2000, error)) << error;
    char reply[16];
    // The message is compared as well as the -1, so that a server which merely stayed silent until
    // the deadline does not pass for one that closed the connection.
    EXPECT_EQ(net_read_some(fd, reply, sizeof reply, clock_real_ms() + 2000, error), -1);
    EXPECT_EQ(error, "connection closed by the peer");
    close(fd);
}

// The real bench behind the gateway: a read that waits for the silent
// meter leaves the bench free for the other connections.
TEST(Vxi11BenchServer, ASilentMeterStallsOnlyItsOwnLink)
{
    // The settings are emptied and the meter made silent before the bench starts, so that it comes
    // up with this one setting.
    settings_clear();
    settings_set("bench", "silent", "dmm");
    std::string error;
    ASSERT_TRUE(bench_start(error)) << error;
    bench_bus bus;
    vxi11_server server(bus);
    ASSERT_TRUE(server.listen("127.0.0.1", 0, error)) << error;
    server.start();
    net_address where;
    ASSERT_TRUE(net_resolve("127.0.0.1", server.port(), where, error)) << error;

    vxi11_client slow, fast;
    ASSERT_TRUE(slow.connect(where, server.port(), within(2000), error)) << error;
    ASSERT_TRUE(fast.connect(where, server.port(), within(2000), error)) << error;
    int meter = 0, supply = 0;
    std::size_t max_recv = 0, written = 0;
    ASSERT_EQ(slow.create_link("gpib0,22", within(2000), meter, max_recv), 0);
    ASSERT_EQ(fast.create_link("gpib0,5", within(2000), supply, max_recv), 0);
    // The query gives the meter something to answer, so the read that follows is a true wait for a
    // reply that does not come.
    ASSERT_EQ(slow.write(meter, "?\n", 2, VXI11_FLAG_END, within(2000), written), 0);

    // Atomic because the reader thread clears it while the main thread polls it. The error beside
    // it needs no such care, as it is looked at only after the join.
    std::atomic<bool> waiting{true};
    int slow_error = -100;
    std::thread reader([&] {
        std::string data;
        int reason = 0;
        slow_error = slow.read(meter, 80, '\n', within(600), data, reason);
        waiting = false;
    });
    std::string data;
    int reason = 0;
    int served = 0;
    // Queries on the supply while the meter's read waits out its timeout.
    for (int n = 0; n < 20 && waiting; ++n) {
        ASSERT_EQ(fast.write(supply, "CURR?\n", 6, VXI11_FLAG_END, within(2000), written), 0);
        ASSERT_EQ(fast.read(supply, 80, '\n', within(2000), data, reason), 0);
        // A reply counts only if the meter's read was still waiting after it arrived. All 20 have
        // to fit into the 600 ms of that read, so a gateway that served the supply only after the
        // timeout would end with a count near 0.
        served += waiting ? 1 : 0;
    }
    reader.join();
    EXPECT_EQ(data, "+0.00000E+00\r\n");
    EXPECT_EQ(served, 20) << "every supply query was answered while the meter's read waited";
    EXPECT_EQ(slow_error, VXI11_ERR_IO_TIMEOUT);
}

} // namespace

namespace {

// An instrument served as a LAN instrument: its address's VXI-11 server has
// inst0, the instrument, and no other device; the gateway has no inst0.
// Behind a gateway on every address the instruments' connections are told
// apart by the address they came to.
TEST(Vxi11LanInstruments, Inst0IsTheInstrumentAtItsOwnAddress)
{
    for (const char* gateway_host : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(gateway_host);
        fake_peer peer;
        peer.listen_at(22);
        vxi11_server server{peer};
        std::string error;
        ASSERT_TRUE(server.listen(gateway_host, 0, error)) << error;
        // Comes after listen, because the instruments are served on the gateway's port, and before
        // start, which sets their listeners going as well.
        ASSERT_TRUE(server.listen_instruments({{"127.0.0.22", 22}}, std::string(gateway_host) == "0.0.0.0", error))
            << error;
        server.start();
        auto soon = [] () -> transfer& { return within(2000); };
        net_address meter_host, gateway;
        ASSERT_TRUE(net_resolve("127.0.0.22", server.port(), meter_host, error)) << error;
        ASSERT_TRUE(net_resolve("127.0.0.1", server.port(), gateway, error)) << error;

        vxi11_client meter;
        ASSERT_TRUE(meter.connect(meter_host, server.port(), soon(), error)) << error;
        int lid = 0;
        std::size_t max_recv = 0, written = 0;
        EXPECT_EQ(meter.create_link("inst0", soon(), lid, max_recv), 0);
        EXPECT_EQ(meter.write(lid, "?\n", 2, VXI11_FLAG_END, soon(), written), 0);
        peer.reply(22, "+1.5\r\n");
        std::string data;
        int reason = 0;
        EXPECT_EQ(meter.read(lid, 80, '\n', soon(), data, reason), 0);
        EXPECT_EQ(data, "+1.5\r\n");
        int other = 0;
        // The instrument's own address must not work as a second gateway: even the bus name of the
        // very same instrument is refused there.
        EXPECT_EQ(meter.create_link("gpib0,22", soon(), other, max_recv), VXI11_ERR_NOT_ACCESSIBLE);
        EXPECT_EQ(meter.create_link("inst1", soon(), other, max_recv), VXI11_ERR_NOT_ACCESSIBLE);
        // One entry in the log means that the refused links caused no bus traffic and that inst0
        // was mapped to address 22.
        ASSERT_EQ(peer.log().size(), 1u);
        EXPECT_EQ(peer.log()[0].address, 22);
        EXPECT_EQ(peer.log()[0].data, "?\n");

        vxi11_client client;
        ASSERT_TRUE(client.connect(gateway, server.port(), soon(), error)) << error;
        EXPECT_EQ(client.create_link("inst0", soon(), other, max_recv), VXI11_ERR_NOT_ACCESSIBLE);
        EXPECT_EQ(client.create_link("gpib0,22", soon(), other, max_recv), 0);
        server.stop();
    }
}

// The gateway's free port can be taken at an instrument's address by
// another server: the gateway then moves to a port free at every address;
// a port that was asked for stays, and the start fails.
TEST(Vxi11LanInstruments, AFreePortTakenAtAnInstrumentsAddressIsLeftForAnother)
{
    fake_peer peer;
    vxi11_server server{peer};
    std::string error;
    ASSERT_TRUE(server.listen("127.0.0.1", 0, error)) << error;
    const unsigned first = server.port();
    // Taken by the blocker, or already by another server of this host.
    tcp_listener blocker;
    // Failing to listen is fine when the port is in use, because all the test needs is that
    // somebody holds it at 127.0.0.22. Any other error would leave the port free and make the test
    // meaningless.
    if (!blocker.listen("127.0.0.22", first, error)) {
        ASSERT_NE(error.find("Address already in use"), std::string::npos) << error;
    }
    ASSERT_TRUE(server.listen_instruments({{"127.0.0.22", 22}}, false, error)) << error;
    EXPECT_NE(server.port(), first);

    vxi11_server fixed{peer};
    ASSERT_TRUE(fixed.listen("127.0.0.1", first, error)) << error;
    // The blocker still holds the port at the instrument's address. This server was given its port
    // by number, so it must fail, and the error has to name the address and port that were taken.
    EXPECT_FALSE(fixed.listen_instruments({{"127.0.0.22", 22}}, false, error));
    EXPECT_NE(error.find("127.0.0.22:" + std::to_string(first)), std::string::npos) << error;
}

} // namespace
