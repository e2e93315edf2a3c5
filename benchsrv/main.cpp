// m2-bench: the simulated bench as a network peer. Its three instruments are
// served as a VXI-11 gateway (registered with the portmapper when one runs)
// and as a Prologix TCP adapter, its fixture and handler ports as a Modbus
// TCP module; the bench reads the same PLATFORM.INI [bench] keys as the
// in-process one. It runs until SIGTERM, SIGINT or SIGHUP.
#include "bench/bench.h"
#include "benchsrv/bench_bus.h"
#include "benchsrv/client_log.h"
#include "benchsrv/modbus_server.h"
#include "benchsrv/prologix_server.h"
#include "benchsrv/socket_server.h"
#include "benchsrv/vxi11_server.h"
#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/settings.h"
#include "platform/version.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The instruments in the order of --lan-hosts, with their bus addresses.
const struct {
    // Only shown in the start-up messages; which entry belongs to which host is decided by
    // position.
    const char* name;
    // Primary address on the simulated GPIB bus. It goes to both the VXI-11 and the socket server
    // with the instrument's host, and main() later asks the socket server for a port by this
    // number.
    int address;
} LAN_INSTRUMENTS[] = {{"supply", 5}, {"meter", 22}, {"counter", 2}};

// Goes to standard output for --help and to standard error after an unknown option or a missing
// --config or --host value. The port and address defaults in the text are written by hand, so they
// must be changed together with the initialisers in options.
const char* const USAGE =
    "usage: m2-bench [options]\n"
    "  --config FILE       settings file with the [bench] section, which must exist\n"
    "                      (default PLATFORM.INI, if there is one)\n"
    "  --host ADDRESS      address to listen on (default 127.0.0.1)\n"
    "  --vxi11-port N      VXI-11 core channel port (default 9011; 0: any free port)\n"
    "  --prologix-port N   Prologix adapter port (default 1234)\n"
    "  --modbus-port N     Modbus TCP port (default 1502)\n"
    "  --lan-hosts S,M,C   addresses of the supply, meter and counter as LAN instruments\n"
    "                      (default 127.0.0.5,127.0.0.22,127.0.0.2; none: not served)\n"
    "  --socket-port N     their SCPI socket port (default 5025; 0: any free port)\n"
    "  --max-connections N connections each server takes at once (default 64)\n"
    "  --max-per-address N connections each server takes at once from one address\n"
    "                      (default 16)\n"
    "  --idle-timeout S    close a connection nothing came on for S seconds, and end a wait\n"
    "                      for an instrument or a lock after S seconds (default 3600; 0: never)\n"
    "  --first-request-timeout S\n"
    "                      close a connection that has sent nothing since it opened\n"
    "                      after S seconds (default 30; 0: never)\n"
    "  --keepalive I,P,N   probe a silent peer after I seconds, every P seconds; N unanswered\n"
    "                      probes end its connection (default 30,5,6: a dead peer goes in 60 s)\n"
    "  --no-portmap        do not register VXI-11 with the portmapper\n"
    "  --pty               also serve the Prologix adapter on a pseudo-terminal\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "Exit status: 0 stopped by SIGTERM, SIGINT or SIGHUP, 1 the settings or a port\n"
    "could not be used, 2 wrong usage. See m2-bench(1).\n";

// Filled by parse() on top of the defaults given here; an option given twice keeps its last value.
struct options {
    std::string config = "PLATFORM.INI";
    bool config_given = false;  // a file named must be there; the default need not
    std::string host = "127.0.0.1";
    unsigned vxi11_port = 9011;
    unsigned prologix_port = 1234;
    unsigned modbus_port = 1502;
    // Either three entries in the order of LAN_INSTRUMENTS or, after "none", empty. The last parts
    // of the defaults, 5, 22 and 2, repeat the bus addresses.
    std::vector<std::string> lan_hosts = {"127.0.0.5", "127.0.0.22", "127.0.0.2"};
    // One number for all three instruments, which can share it because each listens on an address
    // of its own.
    unsigned socket_port = 5025;
    server_limits limits;
    bool portmap = true;
    bool pty = false;
};

// Takes a plain decimal number from low to high, both included. `number` is written only on
// success, so a refused value leaves the old one in place.
bool number_value(const char* text, unsigned long low, unsigned long high, unsigned& number)
{
    char* end = nullptr;
    // strtoul reports overflow through errno but does not clear it on success, so an old ERANGE
    // would otherwise refuse a good number.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // The first character must be a digit because strtoul itself accepts leading blanks and a
    // sign, and would turn "-1" into a huge value. The same test refuses an empty text, and the
    // test of *end refuses a tail such as "80x".
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || value < low || value > high)
        return false;
    // Nothing is lost in the cast: the largest bound passed in this file is 86400 * 366 =
    // 31622400.
    number = static_cast<unsigned>(value);
    return true;
}

// What the kernel takes for TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT.
constexpr unsigned KEEPALIVE_MAX_S = 32767, KEEPALIVE_MAX_COUNT = 127;

// "IDLE,INTERVAL,COUNT"
bool keepalive_value(const char* text, server_limits& limits)
{
    const std::string all = text;
    // For "30,5,6" the commas are at 2 and 4. With no comma at all, first + 1 wraps round to 0 and
    // the second search fails as well, so the test below catches both cases.
    const auto first = all.find(','), second = all.find(',', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return false;
    // The three parts are stored one after the other, so a bad third part leaves the first two
    // already changed; parse() ends the program in that case. A fourth part is refused too, since
    // "6,7" as a count does not end after its digits.
    return number_value(all.substr(0, first).c_str(), 1, KEEPALIVE_MAX_S, limits.keepalive_idle_s) &&
           number_value(all.substr(first + 1, second - first - 1).c_str(), 1, KEEPALIVE_MAX_S,
                        limits.keepalive_interval_s) &&
           number_value(all.substr(second + 1).c_str(), 1, KEEPALIVE_MAX_COUNT, limits.keepalive_count);
}

// "SUPPLY,METER,COUNTER" or "none".
bool lan_hosts_value(const std::string& text, std::vector<std::string>& hosts)
{
    // The defaults go first, so that "none" leaves an empty list, with which main() opens no
    // instrument listeners.
    hosts.clear();
    if (text == "none")
        return true;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        hosts.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        // Catches an empty text, two commas in a row and a trailing comma: "a,b," gives a third
        // entry that is empty.
        if (hosts.back().empty())
            return false;
        // The last entry has been taken. Exactly three are required because main() uses the
        // position in this list as an index into LAN_INSTRUMENTS.
        if (comma == std::string::npos)
            return hosts.size() == 3;
        at = comma + 1;
    }
}

// Returns the exit status when the command line ends the program (--help,
// --version, wrong usage), else -1.
int parse(int argc, char** argv, options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only a look ahead: an option that takes the value steps i over it itself, while flags
        // such as --pty leave it to be read as the next option. Null when the option is the last
        // argument.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Shared by the options with a numeric value: it says what was wrong and returns false, or
        // stores the number and consumes the argument.
        auto number_option = [&](unsigned& number, unsigned long low, unsigned long high, const char* what) {
            if (!value || !number_value(value, low, high, number)) {
                std::fprintf(stderr, "m2-bench: %s needs %s %lu..%lu\n", arg.c_str(), what, low, high);
                return false;
            }
            ++i;
            return true;
        };
        // 0 is let through, since it asks for any free port.
        auto port_option = [&](unsigned& port) { return number_option(port, 0, 65535, "a port number"); };
        if (arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("m2-bench %s\n", m2_version);
            return 0;
        } else if ((arg == "--config" || arg == "--host") && !value) {
            // Reached only at the end of the command line; a following argument is taken as the
            // value even if it looks like an option.
            std::fprintf(stderr, "m2-bench: %s needs a value\n%s", arg.c_str(), USAGE);
            return 2;
        } else if (arg == "--config") {
            o.config = value;
            o.config_given = true;
            ++i;
        } else if (arg == "--host") {
            o.host = value;
            ++i;
        } else if (arg == "--vxi11-port") {
            if (!port_option(o.vxi11_port))
                return 2;
        } else if (arg == "--prologix-port") {
            if (!port_option(o.prologix_port))
                return 2;
        } else if (arg == "--modbus-port") {
            if (!port_option(o.modbus_port))
                return 2;
        } else if (arg == "--max-connections") {
            if (!number_option(o.limits.max_connections, 1, 100000, "a number of connections"))
                return 2;
        } else if (arg == "--max-per-address") {
            if (!number_option(o.limits.max_per_address, 1, 100000, "a number of connections"))
                return 2;
        } else if (arg == "--idle-timeout") {
            unsigned seconds = 0;
            if (!number_option(seconds, 0, 86400 * 366, "a number of seconds"))
                return 2;
            // Multiplied as a double: the upper bound of 31622400 s is 31622400000 ms, more than a
            // 32-bit unsigned holds.
            o.limits.idle_timeout_ms = seconds * 1000.0;
        } else if (arg == "--first-request-timeout") {
            unsigned seconds = 0;
            if (!number_option(seconds, 0, 86400 * 366, "a number of seconds"))
                return 2;
            o.limits.first_request_timeout_ms = seconds * 1000.0;
        } else if (arg == "--keepalive") {
            if (!value || !keepalive_value(value, o.limits)) {
                std::fprintf(stderr, "m2-bench: --keepalive needs IDLE,INTERVAL,COUNT: seconds 1..%u, "
                                     "seconds 1..%u, a count 1..%u\n",
                             KEEPALIVE_MAX_S, KEEPALIVE_MAX_S, KEEPALIVE_MAX_COUNT);
                return 2;
            }
            ++i;
        } else if (arg == "--socket-port") {
            if (!port_option(o.socket_port))
                return 2;
        } else if (arg == "--lan-hosts") {
            if (!value || !lan_hosts_value(value, o.lan_hosts)) {
                std::fprintf(stderr, "m2-bench: --lan-hosts needs three addresses SUPPLY,METER,COUNTER, "
                                     "or none\n");
                return 2;
            }
            ++i;
        } else if (arg == "--no-portmap") {
            o.portmap = false;
        } else if (arg == "--pty") {
            o.pty = true;
        } else {
            // Arguments without dashes end here too, as the program takes no positional ones.
            std::fprintf(stderr, "m2-bench: unknown option %s\n%s", arg.c_str(), USAGE);
            return 2;
        }
    }
    return -1;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// libtirpc keeps a small address buffer of pmap_set for the life of the
// process; not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }
#endif

// Runs in a fixed order: options, allocator settings, the bench, the signal mask, every listener,
// then the server threads. After that the main thread only waits for a stop signal.
int main(int argc, char** argv)
{
    options o;
    const int status = parse(argc, argv, o);
    if (status >= 0)
        return status;
    // Each connection has a thread, and glibc gives busy threads malloc
    // arenas of their own, which keep what a burst of connections took long
    // after they have gone. One arena, and big buffers (a record of up to
    // 1 MB) always mapped apart, so that freeing one gives it back.
    mallopt(M_ARENA_MAX, 1);
    // Setting the threshold also stops glibc from raising it by itself, which it otherwise does
    // when a mapped block is freed; later buffers of that size would then come from the arena.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // The bench's notices quote what clients sent: escaped, and said
    // through the log of the connection they came from.
    notice_set_sink(client_log_notice);
    std::string error;
    // Asked separately so that a mistyped name is reported with its reason instead of being
    // treated like an absent default file.
    if (o.config_given && ::access(o.config.c_str(), F_OK) != 0) {
        std::fprintf(stderr, "m2-bench: --config %s: %s\n", o.config.c_str(), std::strerror(errno));
        return 1;
    }
    // The file may be the station's PLATFORM.INI: its other sections are the
    // station's to check.
    if (!settings_load(o.config, error) ||
        !settings_check({bench_settings_keys()}, settings_others::left_to_others, error) || !bench_start(error)) {
        std::fprintf(stderr, "m2-bench: %s\n", error.c_str());
        return 1;
    }
    // The bench's latencies are real: whatever [clock] says, this is a peer
    // for stations on the real clock.
    clock_set_scale(1);

    // Stop signals are taken by sigwait below; the server threads inherit the mask.
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stop, s);
    // Has to come before the start() calls below. A signal that arrives while the servers are
    // being set up stays pending and is taken by sigwait as soon as it is reached.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // Declared before the servers that are given it, so that it is destroyed after them.
    bench_bus bus;
    vxi11_server vxi11(bus);
    prologix_server prologix(bus);
    modbus_server modbus;
    socket_server sockets(bus);
    vxi11.configure(o.limits);
    prologix.configure(o.limits);
    modbus.configure(o.limits);
    sockets.configure(o.limits);
    std::vector<lan_instrument> lan;
    for (std::size_t i = 0; i < o.lan_hosts.size(); ++i)
        lan.push_back({o.lan_hosts[i], LAN_INSTRUMENTS[i].address});
    // The && chain stops at the first failure, so `error` still holds that failure's text when it
    // is printed. No server is started until every port has been opened.
    bool listening = vxi11.listen(o.host, o.vxi11_port, error) &&
                     vxi11.listen_instruments(lan, listen_host_is_wildcard(o.host), error) &&
                     prologix.listen(o.host, o.prologix_port, error) && modbus.listen(o.host, o.modbus_port, error);
    // Once something has failed, the left operand skips the remaining listen calls and keeps the
    // first error. With "none" the loop does nothing.
    for (const auto& instrument : lan)
        listening = listening && sockets.listen(instrument.host, o.socket_port, instrument.address, error);
    if (!listening) {
        std::fprintf(stderr, "m2-bench: %s\n", error.c_str());
        // The destructors run on this path as well; the Modbus server's calls stop() although
        // start() never ran.
        return 1;
    }
    vxi11.start();
    prologix.start();
    modbus.start();
    sockets.start();
    // The port is asked of the server, not taken from the options, because 0 there means that the
    // system chose one.
    std::printf("m2-bench: VXI-11 gateway on %s:%u (gpib0,5 supply, gpib0,22 meter, gpib0,2 counter)\n",
                o.host.c_str(), vxi11.port());
    for (std::size_t i = 0; i < lan.size(); ++i) {
        std::printf("m2-bench: %s instrument (VXI-11 inst0) on %s:%u\n", LAN_INSTRUMENTS[i].name,
                    lan[i].host.c_str(), vxi11.port());
        std::printf("m2-bench: %s socket (SCPI) on %s:%u\n", LAN_INSTRUMENTS[i].name, lan[i].host.c_str(),
                    sockets.port(lan[i].address));
    }
    // Comes after listening, when the port is known. The outcome is only printed: the servers run
    // on whatever it was.
    if (o.portmap) {
        std::string message;
        vxi11.register_portmap(message);
        std::printf("m2-bench: %s\n", message.c_str());
    }
    std::printf("m2-bench: Prologix adapter on %s:%u\n", o.host.c_str(), prologix.port());
    if (o.pty) {
        std::string path;
        // A pseudo-terminal that cannot be served is reported, but the program goes on with its
        // TCP ports.
        if (prologix.serve_pty(path, error))
            std::printf("m2-bench: Prologix adapter on serial device %s\n", path.c_str());
        else
            std::fprintf(stderr, "m2-bench: %s\n", error.c_str());
    }
    std::printf("m2-bench: Modbus module on %s:%u (coils and inputs 0-7, 8-15, 16-23: ports 0x300, 0x301, 0x302)\n",
                o.host.c_str(), modbus.port());
    // An idle timeout of 3600000 ms reads "close after 3600 s"; 0 means never and reads "stay
    // open".
    const std::string idle = o.limits.idle_timeout_ms > 0
                                 ? "close after " + std::to_string(static_cast<unsigned long>(o.limits.idle_timeout_ms / 1000)) + " s"
                                 : "stay open";
    // The smaller of the two limits is shown for one address: 16 per address with only 8
    // connections in all is really 8.
    std::printf("m2-bench: each server takes %u connections at once, %u from one address; idle ones %s; a dead "
                "peer is found in %.0f s\n",
                o.limits.max_connections, std::min(o.limits.max_per_address, o.limits.max_connections), idle.c_str(),
                o.limits.dead_peer_s());
    if (!listen_host_is_loopback(o.host))
        std::fprintf(stderr,
                     "m2-bench: warning: listening on %s, not on loopback: the simulated bench is open to that "
                     "network, unauthenticated; anyone who reaches these ports can drive its instruments, lock "
                     "them or flood it\n",
                     o.host.c_str());
    std::printf("m2-bench: ready\n");
    // Standard output is fully buffered when it is a pipe or a file, so without the flush a script
    // waiting for the ready line would not see it while the server runs.
    std::fflush(stdout);

    int signo = 0;
    // Returns with one of the three signals, which must be blocked for this to work; no handler
    // runs, so the shutdown below is ordinary code free to lock and print.
    sigwait(&stop, &signo);
    bus.cancel();
    vxi11.stop();
    prologix.stop();
    modbus.stop();
    sockets.stop();
    std::printf("m2-bench: stopped by signal %d\n", signo);
    // The Modbus server's destructor calls stop() once more after this, so stopping has to remain
    // repeatable.
    return 0;
}
