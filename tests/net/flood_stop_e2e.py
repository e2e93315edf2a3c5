"""The built station against m2-bench behind a proxy that floods the meter's
first reading, as fast as the socket takes it: over VXI-11 endless
device_read replies of digits, of CRs, or replies to other calls; over
Prologix endless digits or CRs after ++read eoi (each station with an
m2-bench of its own). The flooded read must end
within TIMEOUT (2 s), and SIGTERM sent once it has ended must end the
station with OUTP OFF reaching the supply. Several stations run side by
side per flood; each run prints how long the flooded read took, and the
time from SIGTERM to OUTP OFF and to the station's end; all run at once.

    flood_stop_e2e.py M2 M2BENCH [--runs N] [--margin S]
"""
import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tmux_session import Session, check, run_dir  # noqa: E402

TIMEOUT_S = 2
METER = 22
CREATE_LINK, DEVICE_READ = 10, 12
FLOODS = [("vxi11", "digits"), ("vxi11", "carriage returns"), ("vxi11", "replies to other calls"),
          ("prologix", "digits"), ("prologix", "carriage returns")]


def word(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def record(payload):
    return word(0x80000000 | len(payload)) + payload


def accepted(xid):
    return word(xid) + word(1) + word(0) + word(0) + word(0) + word(0)


def read_reply(xid, data):
    """Device_ReadResp {error 0, reason 0 (read on), data}."""
    return record(accepted(xid) + word(0) + word(0) + word(len(data)) + data + b"\0" * (-len(data) % 4))


class Proxy:
    """Between one station and m2-bench: passes everything on but the
    meter's first reading, which it answers itself with a flood."""

    def __init__(self, board, flood, server_port):
        self.board, self.flood, self.server_port = board, flood, server_port
        self.flood_began = self.flood_ended = self.outp_off = None
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.server_port))
            threading.Thread(target=self.serve, args=(client, server), daemon=True).start()

    def close(self):
        self.listener.close()

    def note_outp_off(self, data):
        if b"OUTP OFF" in data and self.flood_ended and not self.outp_off:
            self.outp_off = time.monotonic()

    def flood_client(self, client, make_chunk):
        with self.lock:
            if self.flood_began:
                return False
            self.flood_began = time.monotonic()
        try:
            while True:
                client.sendall(make_chunk())
        except OSError:
            self.flood_ended = time.monotonic()
        return True

    def serve(self, client, server):
        calls = {}  # xid -> (procedure, device) of the calls on their way
        state = {"meter_lid": None, "addr": None}

        def to_client():
            pending = b""
            try:
                while True:
                    chunk = server.recv(65536)
                    if not chunk:
                        break
                    if self.board == "vxi11":
                        pending += chunk
                        while len(pending) >= 4 and len(pending) >= 4 + (struct.unpack(">I", pending[:4])[0] & 0x7FFFFFFF):
                            length = struct.unpack(">I", pending[:4])[0] & 0x7FFFFFFF
                            rec, pending = pending[:4 + length], pending[4 + length:]
                            xid = struct.unpack(">I", rec[4:8])[0]
                            procedure, device = calls.pop(xid, (None, None))
                            if procedure == CREATE_LINK and device == b"gpib0,%d" % METER:
                                state["meter_lid"] = struct.unpack(">I", rec[4 + 28:4 + 32])[0]
                            client.sendall(rec)
                    else:
                        client.sendall(chunk)
            except OSError:
                pass
            for s in (client, server):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=to_client, daemon=True).start()
        pending = b""
        try:
            while True:
                chunk = client.recv(65536)
                if not chunk:
                    break
                self.note_outp_off(chunk)
                if self.board == "prologix":
                    for line in chunk.split(b"\n"):
                        if line.startswith(b"++addr "):
                            state["addr"] = int(line[7:].split()[0])
                    if b"++read eoi\n" in chunk and state["addr"] == METER and not self.flood_began:
                        before = chunk[:chunk.index(b"++read eoi\n")]
                        server.sendall(before)
                        byte = b"7" if self.flood == "digits" else b"\r"
                        if self.flood_client(client, lambda: byte * 65536):
                            break
                    server.sendall(chunk)
                    continue
                pending += chunk
                while len(pending) >= 4 and len(pending) >= 4 + (struct.unpack(">I", pending[:4])[0] & 0x7FFFFFFF):
                    length = struct.unpack(">I", pending[:4])[0] & 0x7FFFFFFF
                    rec, pending = pending[:4 + length], pending[4 + length:]
                    xid, procedure = struct.unpack(">I", rec[4:8])[0], struct.unpack(">I", rec[24:28])[0]
                    device = None
                    if procedure == CREATE_LINK:
                        device = rec[60:60 + struct.unpack(">I", rec[56:60])[0]]
                    lid = struct.unpack(">I", rec[44:48])[0] if len(rec) >= 48 else None
                    if (procedure == DEVICE_READ and lid == state["meter_lid"] and state["meter_lid"] is not None
                            and not self.flood_began):
                        if self.flood == "replies to other calls":
                            others = b"".join(read_reply(xid + 1000 + n, b"+1.0\r\n") for n in range(64))
                            flooded = self.flood_client(client, lambda: others)
                        else:
                            data = (b"7" if self.flood == "digits" else b"\r") * 1024
                            # Each device_read answered at once with 1024 bytes and no end.
                            flooded = self.flood_client(client, lambda: read_reply(xid, data))
                        if flooded:
                            raise OSError
                    calls[xid] = (procedure, device)
                    server.sendall(rec)
        except OSError:
            pass
        for s in (client, server):
            try:
                s.close()
            except OSError:
                pass


def bench_ports(log):
    """The VXI-11 and Prologix ports from m2-bench's start-up lines."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(log) as f:
            text = f.read()
        if "m2-bench: ready" in text:
            ports = {}
            for name in ("VXI-11", "Prologix"):
                found = re.search(r"%s[^\n]*?:(\d+)" % name, text)
                ports[name] = int(found.group(1)) if found else None
            return ports
        time.sleep(0.05)
    raise AssertionError("m2-bench did not come up:\n" + text)


def station_pid(folder):
    """The station's pid, from its lock file (the guardian is its parent)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open(os.path.join(folder, "m2.lock")) as f:
                found = re.search(r"\d+", f.read())
            if found:
                return int(found.group(0))
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError("no m2.lock naming the station")


def start_bench(path, folder):
    """An m2-bench of the station's own (a supply of its own to switch off): the process and its ports."""
    log = os.path.join(folder, "m2-bench.log")
    with open(log, "w") as out:
        bench = subprocess.Popen([path, "--vxi11-port", "0", "--prologix-port", "0", "--modbus-port", "0",
                                  "--socket-port", "0", "--no-portmap"], stdout=out, stderr=subprocess.STDOUT)
    try:
        return bench, bench_ports(log)
    except AssertionError:
        bench.terminate()
        bench.wait()
        raise


def one_station(m2, bench_path, board, flood, margin, results):
    folder = run_dir()
    bench, ports = start_bench(bench_path, folder)
    proxy = Proxy(board, flood, ports["VXI-11" if board == "vxi11" else "Prologix"])
    with open(os.path.join(folder, "IEEE488.INI"), "w") as f:
        f.write("[GPIB0]\nBOARD = %s\nADDRESS = 127.0.0.1:%d\nTIMEOUT = %d\n" % (board, proxy.port, TIMEOUT_S))
    with open(os.path.join(folder, "PLATFORM.INI"), "w") as f:
        f.write("[clock]\nscale = 1\n[speaker]\nbackend = none\n")
    session = Session('"%s"' % m2, folder)
    try:
        session.to_main_screen("q")
        session.keys("F9")
        deadline = time.monotonic() + 40
        while not proxy.flood_ended and time.monotonic() < deadline:
            time.sleep(0.01)
        check(proxy.flood_ended is not None, "%s, %s: the flooded read did not end" % (board, flood))
        read_s = proxy.flood_ended - proxy.flood_began
        stopped = time.monotonic()
        os.kill(station_pid(folder), signal.SIGTERM)
        status = session.exit_status(timeout=10)
        ended_s = time.monotonic() - stopped
        off_s = proxy.outp_off - stopped if proxy.outp_off else None
        results.append((read_s, off_s, ended_s))
        print("%s, %s: the flooded read ended after %.3f s (TIMEOUT %d s); SIGTERM: OUTP OFF after %s, "
              "the station ended after %.3f s with status %d"
              % (board, flood, read_s, TIMEOUT_S, "%.3f s" % off_s if off_s is not None else "never", ended_s,
                 status))
        check(read_s < TIMEOUT_S + margin, "%s, %s: the flooded read took %.3f s" % (board, flood, read_s))
        check(off_s is not None and off_s < margin, "%s, %s: OUTP OFF %s after SIGTERM" % (board, flood, off_s))
        check(ended_s < margin + 0.2, "%s, %s: the station ended %.3f s after SIGTERM" % (board, flood, ended_s))
        check(status == 128 + signal.SIGTERM, "%s, %s: exit status %d" % (board, flood, status))
    finally:
        session.close()
        proxy.close()
        bench.terminate()
        bench.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("m2")
    parser.add_argument("bench")
    parser.add_argument("--runs", type=int, default=1, help="stations side by side per flood")
    parser.add_argument("--margin", type=float, default=1.0, help="seconds past TIMEOUT, past SIGTERM")
    args = parser.parse_args()
    m2 = os.path.abspath(args.m2)
    bench = os.path.abspath(args.bench)
    failures = []
    results = {flood: [] for flood in FLOODS}
    threads = []
    for board, flood in FLOODS:
        for _ in range(args.runs):
            def run(board=board, flood=flood):
                try:
                    one_station(m2, bench, board, flood, args.margin, results[(board, flood)])
                except AssertionError as e:
                    failures.append(str(e))
            threads.append(threading.Thread(target=run))
            threads[-1].start()
    for t in threads:
        t.join()
    for (board, flood), runs in results.items():
        if not runs:
            continue
        reads, offs, ends = zip(*runs)
        offs = [o for o in offs if o is not None]
        print("%s, %s: %d of %d runs; flooded read min/median/max %.3f/%.3f/%.3f s; SIGTERM to OUTP OFF "
              "max %s; SIGTERM to the station's end max %.3f s"
              % (board, flood, len(runs), args.runs, min(reads), sorted(reads)[len(reads) // 2],
                 max(reads), "%.3f s" % max(offs) if offs else "never", max(ends)))
    for f in failures:
        print("FAILED: " + f)
    if failures:
        sys.exit(1)
    print("flood and stop end-to-end: passed")


if __name__ == "__main__":
    main()
