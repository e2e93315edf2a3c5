"""The guardian against m2-bench, on the real clock: the built m2 in tmux
over the vxi11 or prologix board with the modbus ports, or with the
supply on a resource of its own beside the simulated board (its LAN
instrument over VXI-11, or its SCPI socket), each on an m2-bench of its
own, side by side. Once the supply is on (OUTP ON in the trace):

- the station itself (the guardian's child) ended by SIGKILL, SIGSEGV or
  SIGABRT: the guardian ends within 2 s with the exit status 128 + N, and
  then m2-bench's supply reads OUTP? 0 and its fixture 0x0000, the terminal
  is out of the alternate screen with its modes (stty -g) as before;
- the station held by SIGSTOP for 10 s: the guardian switches the bench off
  after its limit while the station stays stopped; after SIGCONT the test
  ends FAIL with a notice and Esc ends the station as usual;
- SIGTTIN sent to the guardian, the program the shell started: passed on,
  the station stops in its own safe state (OUTP OFF and the fixture's 0 in
  its trace) with status 128 + SIGTTIN.

    guardian_e2e.py M2 M2_BENCH
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "benchsrv", "tests"))
from raw_clients import bench, create_link, device_read_call, device_write, result  # noqa: E402
from tmux_session import Session, check, run_dir  # noqa: E402

M2 = M2_BENCH = None  # the programs under test, from the command line
OUTP_ON = ("gpib-send", "5", "OUTP ON", "0")
SAFE_STATE_END = [("gpib-send", "5", "OUTP OFF", "0"), ("out16", "0x301", "0x0000")]
LIMIT_S = 5


def supply_output(server):
    """OUTP? of m2-bench's supply, over a VXI-11 link of the test's own."""
    with socket.create_connection(("127.0.0.1", server.ports["VXI-11"]), timeout=5) as sock:
        error, link = create_link(sock, b"gpib0,5")
        check(error == 0, "create_link: error %d" % error)
        check(device_write(sock, link, b"OUTP?\n") == 0, "device_write of OUTP? failed")
        sock.sendall(device_read_call(link, 2000))
        words = result(sock)
        error, _, length = struct.unpack(">iII", words[:12])
        check(error == 0, "device_read: error %d" % error)
        return int(float(words[12:12 + length].decode().strip()))


def fixture_bits(server):
    """The 16 coils of ports 0x301 and 0x302 on m2-bench's Modbus module."""
    with socket.create_connection(("127.0.0.1", server.ports["Modbus"]), timeout=5) as sock:
        sock.sendall(struct.pack(">HHHBBHH", 7, 0, 6, 1, 1, 8, 16))
        reply = b""
        while len(reply) < 11:
            chunk = sock.recv(64)
            check(chunk, "the Modbus module closed the connection")
            reply += chunk
        check(reply[7] == 1 and reply[8] == 2, "read coils: reply %r" % reply)
        return reply[9] | reply[10] << 8


def only_child(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    pids = [int(p) for p in out.split()]
    check(len(pids) == 1, "expected one child of %d, found %s" % (pid, pids))
    return pids[0]


def start_bench():
    """An m2-bench of the station's own. Benches side by side serve their
    LAN instruments on the same addresses, so a free port one took may be
    taken at another's address: such a start is tried again."""
    for attempt in range(5):
        try:
            return bench(M2_BENCH)
        except AssertionError as e:
            if "Address already in use" not in str(e) or attempt == 4:
                raise


class Station:
    def __init__(self, board, action, signo):
        self.board, self.action, self.signo = board, action, signo
        self.name = "%s %s %s" % (board, action, signal.Signals(signo).name)
        self.server = start_bench()
        self.run = run_dir()
        with open(os.path.join(self.run, "IEEE488.INI"), "w") as f:
            f.write(self.gpib_settings())
        with open(os.path.join(self.run, "PLATFORM.INI"), "w") as f:
            f.write("[speaker]\nbackend = none\n[trace]\nfile = trace.txt\n"
                    "[ports]\nbackend = modbus\nhost = 127.0.0.1\nport = %d\ntimeout_ms = 1000\n"
                    % self.server.ports["Modbus"])
        command = 'stty -g > stty.before; "%s"; s=$?; stty -g > stty.after; (exit $s)' % M2
        # A signal sent to the station takes its default, as in a build
        # without the sanitizers, whose handler would take SIGSEGV for a fault.
        options = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "handle_segv=0") if o)
        self.session = Session(command, self.run, cols=80, rows=26, term="xterm", env={"ASAN_OPTIONS": options})
        self.failure = None

    def gpib_settings(self):
        if self.board == "supply-instr":
            return ("[GPIB0]\nTIMEOUT = 2\nRESOURCE5 = TCPIP::127.0.0.5:%d::INSTR\n"
                    % self.server.ports["VXI-11"])
        if self.board == "supply-socket":
            return ("[GPIB0]\nTIMEOUT = 2\nRESOURCE5 = TCPIP::127.0.0.5::%d::SOCKET\n"
                    % self.server.ports["supply socket"])
        address = "127.0.0.1:%d" % self.server.ports["VXI-11" if self.board == "vxi11" else "Prologix"]
        return "[GPIB0]\nBOARD = %s\nADDRESS = %s\nTIMEOUT = 2\n" % (self.board, address)

    def trace(self):
        with open(os.path.join(self.run, "trace.txt")) as f:
            return [tuple(line.rstrip("\n").split("\t")[1:]) for line in f if line.strip()]

    def bench_safe(self):
        return supply_output(self.server) == 0 and fixture_bits(self.server) == 0

    def terminal_given_back(self):
        check(self.session.tmux("display-message", "-p", "#{alternate_on}").strip() == "0",
              "%s: the terminal was left in the alternate screen" % self.name)
        with open(os.path.join(self.run, "stty.before")) as f:
            before = f.read()
        with open(os.path.join(self.run, "stty.after")) as f:
            after = f.read()
        check(before == after, "%s: terminal modes %r, before the station %r" % (self.name, after, before))

    def run_case(self):
        self.session.to_main_screen("p")
        self.session.keys("F9")
        deadline = time.monotonic() + 30
        while OUTP_ON not in self.trace():
            check(time.monotonic() < deadline, "%s: the supply never went on" % self.name)
            time.sleep(0.05)
        guardian = only_child(self.session.pid())
        station = only_child(guardian)
        getattr(self, self.action)(guardian, station)

    def ends(self, guardian, station):
        # The bench is asked once the guardian has ended: a query of the
        # test's own in the middle of the guardian's would take its reply.
        started = time.monotonic()
        os.kill(station, self.signo)
        status = self.session.exit_status()
        took = time.monotonic() - started
        check(status == 128 + self.signo, "%s: exit status %d" % (self.name, status))
        check(took < 2, "%s: the guardian ended %.1f s after the signal" % (self.name, took))
        check(self.bench_safe(), "%s: after the guardian, OUTP? %d and the fixture 0x%04X"
              % (self.name, supply_output(self.server), fixture_bits(self.server)))
        self.terminal_given_back()

    def stopped(self, guardian, station):
        os.kill(station, signal.SIGSTOP)
        time.sleep(LIMIT_S + 2)
        check(self.bench_safe(), "%s: the bench not safe %d s into the stop" % (self.name, LIMIT_S + 2))
        time.sleep(10 - LIMIT_S - 2)
        os.kill(station, signal.SIGCONT)
        self.session.wait_text("this test FAILS", timeout=5)
        screen = self.session.wait_for(lambda s: "GOOD" in s[1] or "FAIL" in s[1], "the verdict", timeout=90)
        check("FAIL" in screen[1], "%s: the verdict after the stop: %r" % (self.name, screen[1]))
        self.session.wait_text("F9,ENTER")
        self.session.keys("Escape")
        check(self.session.exit_status() == 1, "%s: exit status after Esc" % self.name)

    def passed_on(self, guardian, station):
        os.kill(guardian, self.signo)
        status = self.session.exit_status()
        check(status == 128 + self.signo, "%s: exit status %d" % (self.name, status))
        events = [e for e in self.trace() if e[0] != "delay"]
        check(events[-2:] == SAFE_STATE_END, "%s: the trace ends with %s" % (self.name, events[-4:]))
        check(self.bench_safe(), "%s: the bench not safe after the station's own safe state" % self.name)
        self.terminal_given_back()

    def close(self):
        self.session.close()
        self.server.stop()
        self.server.remove()
        shutil.rmtree(self.run, ignore_errors=True)


CASES = [("vxi11", "ends", signal.SIGKILL), ("prologix", "ends", signal.SIGKILL),
         ("vxi11", "ends", signal.SIGSEGV), ("prologix", "ends", signal.SIGABRT),
         ("vxi11", "stopped", signal.SIGSTOP), ("prologix", "passed_on", signal.SIGTTIN),
         ("supply-instr", "ends", signal.SIGKILL), ("supply-socket", "ends", signal.SIGKILL)]


def main():
    global M2, M2_BENCH
    M2, M2_BENCH = (os.path.abspath(p) for p in sys.argv[1:3])
    stations = []
    try:
        for case in CASES:  # one by one, so that those started are closed should one fail
            stations.append(Station(*case))

        def run(station):
            try:
                station.run_case()
            except Exception as e:  # reported below, with the others
                station.failure = e

        threads = [threading.Thread(target=run, args=(s,)) for s in stations]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        failures = ["%s: %s" % (s.name, s.failure) for s in stations if s.failure]
        check(not failures, "\n".join(failures))
    finally:
        for station in stations:
            station.close()
    print("guardian end-to-end: passed (%d stations)" % len(stations))


if __name__ == "__main__":
    main()
