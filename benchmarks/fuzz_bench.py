"""A bounded fuzz run against one m2-bench: malformed, truncated and
oversized frames at its three servers (Modbus TCP frames, VXI-11 RPC
records, Prologix host lines) from several clients at once, with a probe of
each server every second. It prints the frames sent, crashes (m2-bench gone,
or a sanitizer report in its output), hangs (a probe not answered within
2 s), m2-bench's threads, descriptors, memory and idle CPU before and
after, and the lines it wrote in all and about clients. Exit status 1 on a crash, a
hang, or threads, descriptors or more than MEMORY_SLACK_MB of memory left
behind once every client has gone (memory only without the sanitizers,
whose own bookkeeping of a run's allocations stays).

    fuzz_bench.py [--bench build-test/m2-bench] [--seconds 180] [--clients 8] [--seed N]
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

VXI11_PROGRAM, VXI11_VERSION = 0x0607AF, 1
CREATE_LINK, DEVICE_READ = 10, 12
PROBE_TIMEOUT_S = 2
MEMORY_SLACK_MB = 2


# --- frames ---------------------------------------------------------------

def mbap(tid, pdu, unit=1, protocol=0, length=None):
    return struct.pack(">HHHB", tid, protocol, len(pdu) + 1 if length is None else length, unit) + pdu


def modbus_frames(rng):
    tid = rng.randrange(65536)
    kind = rng.randrange(8)
    if kind == 0:  # any function code, random body
        return [mbap(tid, bytes([rng.randrange(256)]) + rng.randbytes(rng.randrange(8)))]
    if kind == 1:  # the served functions with random fields
        fc = rng.choice([1, 2, 5, 15])
        body = struct.pack(">HH", rng.choice([0, 7, 23, 24, rng.randrange(65536)]),
                           rng.choice([0, 1, 8, 24, 25, 2000, 2001, 0xFF00, rng.randrange(65536)]))
        if fc == 15:
            body += bytes([rng.randrange(256)]) + rng.randbytes(rng.randrange(6))
        return [mbap(tid, bytes([fc]) + body)]
    if kind == 2:  # truncated: a part of a frame, then the connection ends
        frame = mbap(tid, bytes([2, 0, 0, 0, 8]))
        return [frame[:rng.randrange(1, len(frame))]]
    if kind == 3:  # a length field that lies, too long or too short
        return [mbap(tid, bytes([1, 0, 0, 0, 8]), length=rng.choice([0, 1, 255, 300, 65535]))]
    if kind == 4:  # not protocol 0
        return [mbap(tid, bytes([1, 0, 0, 0, 8]), protocol=rng.randrange(1, 65536))]
    if kind == 5:  # oversized: the longest frame and junk after it
        return [mbap(tid, bytes([15]) + rng.randbytes(252)) + rng.randbytes(rng.randrange(4096))]
    if kind == 6:  # many requests in one write, some refused
        return [b"".join(mbap(tid + n & 0xFFFF, bytes([rng.choice([1, 2, 7, 3])]) + struct.pack(">HH", 0,
                         rng.choice([0, 8, 25]))) for n in range(rng.randrange(2, 40)))]
    return [rng.randbytes(rng.randrange(1, 512))]


def rpc_call(xid, proc, args, program=VXI11_PROGRAM, version=VXI11_VERSION):
    return struct.pack(">IIIIIIIIII", xid, 0, 2, program, version, proc, 0, 0, 0, 0) + args


def record(body, final=True):
    return struct.pack(">I", (0x80000000 if final else 0) | len(body)) + body


def xdr_string(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def vxi11_frames(rng):
    xid = rng.randrange(1 << 32)
    kind = rng.randrange(7)
    if kind == 0:  # any procedure, random arguments
        return [record(rpc_call(xid, rng.randrange(40), rng.randbytes(rng.randrange(64))))]
    if kind == 1:  # a link, then a read with a wait of up to 49 days, and the client goes away
        link = record(rpc_call(xid, CREATE_LINK, struct.pack(">iiI", 1, 0, 0) +
                               xdr_string(rng.choice(["gpib0,22", "gpib0,5", "gpib0", "gpib0,9", "x" * 300]))))
        read = record(rpc_call(xid + 1 & 0xFFFFFFFF, DEVICE_READ,
                               struct.pack(">iIIIIi", 1, rng.randrange(1 << 32), rng.randrange(1 << 32),
                                           rng.randrange(1 << 32), rng.randrange(1 << 32), 10)))
        return [link, read]
    if kind == 2:  # truncated record
        full = record(rpc_call(xid, CREATE_LINK, struct.pack(">iiI", 1, 0, 0) + xdr_string("gpib0,22")))
        return [full[:rng.randrange(1, len(full))]]
    if kind == 3:  # oversized record mark
        return [struct.pack(">I", rng.choice([0x7FFFFFFF, 0xFFFFFFFF, 0x80100001, 1 << 21])) + rng.randbytes(64)]
    if kind == 4:  # empty non-final fragments
        return [struct.pack(">I", 0) * rng.randrange(1, 200)]
    if kind == 5:  # wrong program or version, or a reply instead of a call
        body = rpc_call(xid, 0, b"", program=rng.choice([VXI11_PROGRAM, 100000, rng.randrange(1 << 32)]),
                        version=rng.randrange(4))
        if rng.random() < 0.3:
            body = body[:4] + struct.pack(">I", 1) + body[8:]
        return [record(body)]
    return [rng.randbytes(rng.randrange(1, 512))]


PROLOGIX_COMMANDS = ["addr", "mode", "eoi", "eos", "auto", "eot_enable", "eot_char", "read_tmo_ms", "read",
                     "ifc", "clr", "rst", "ver", "spoll", "trg", "lon", "savecfg", "help"]


def prologix_frames(rng):
    kind = rng.randrange(6)
    if kind == 0:  # commands with random arguments
        args = rng.choice(["", "0", "1", "22", "5", "31", "-1", "99999999999", "eoi", "x", "1 2 3", "\x1b\n"])
        return [("++%s %s\n" % (rng.choice(PROLOGIX_COMMANDS), args)).encode()]
    if kind == 1:  # queries to the instruments, read back with a short timeout
        return [b"++read_tmo_ms %d\n++addr %d\n%s\n++read %s\n" % (
            rng.randrange(1, 300), rng.choice([5, 22, 2, 9]),
            rng.choice([b"?", b"MEAS:CURR?", b"f1r0s1", b"IN", b"VOLT 99"]), rng.choice([b"eoi", b"10", b""]))]
    if kind == 2:  # a long line, with or without its end
        return [b"x" * rng.randrange(1000, 200000) + rng.choice([b"\n", b""])]
    if kind == 3:  # escapes and control bytes
        return [bytes(rng.choice([27, 10, 13, 43, 0, 255, 65]) for _ in range(rng.randrange(1, 300)))]
    if kind == 4:  # truncated command
        return [b"++read_tmo_ms 1"[:rng.randrange(1, 15)]]
    return [rng.randbytes(rng.randrange(1, 512))]


GENERATORS = {"Modbus": modbus_frames, "VXI-11": vxi11_frames, "Prologix": prologix_frames}


# --- m2-bench --------------------------------------------------------------

def figures(pid):
    status = dict(line.split(":", 1) for line in open("/proc/%d/status" % pid) if ":" in line)
    return {"threads": int(status["Threads"]), "descriptors": len(os.listdir("/proc/%d/fd" % pid)),
            "rss_mb": int(status["VmRSS"].split()[0]) / 1024}


def sanitized(pid):
    return any("libasan" in line for line in open("/proc/%d/maps" % pid))


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu_percent(pid, seconds=3):
    start = cpu_seconds(pid)
    time.sleep(seconds)
    return 100 * (cpu_seconds(pid) - start) / seconds


def probe(name, port):
    """True when the server answers a valid request within PROBE_TIMEOUT_S."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT_S) as s:
            s.settimeout(PROBE_TIMEOUT_S)
            if name == "Modbus":
                s.sendall(mbap(1, bytes([2, 0, 8, 0, 8])))
                want = 10
            elif name == "VXI-11":
                s.sendall(record(rpc_call(7, 0, b"")))
                want = 28
            else:
                s.sendall(b"++ver\n")
                want = 0
            got = b""
            while (want and len(got) < want) or (not want and not got.endswith(b"\r\n")):
                chunk = s.recv(4096)
                if not chunk:
                    return False
                got += chunk
            return True
    except OSError:
        return False


class fuzzer:
    def __init__(self, ports, seconds, clients, seed):
        self.ports, self.until, self.seed = ports, time.time() + seconds, seed
        self.clients = clients
        self.lock = threading.Lock()
        self.frames = {name: 0 for name in ports}
        self.connections = 0

    def client(self, number):
        rng = random.Random(self.seed * 1000 + number)
        while time.time() < self.until:
            name = rng.choice(list(self.ports))
            try:
                s = socket.create_connection(("127.0.0.1", self.ports[name]), timeout=1)
            except OSError:
                time.sleep(0.05)
                continue
            sent = 0
            try:
                s.settimeout(0.2)
                for _ in range(rng.randrange(1, 20)):
                    for frame in GENERATORS[name](rng):
                        s.sendall(frame)
                        sent += 1
                    if rng.random() < 0.3:
                        try:
                            s.recv(65536)
                        except socket.timeout:
                            pass
                if rng.random() < 0.3:  # gone at once, with a reset
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            finally:
                s.close()
            with self.lock:
                self.frames[name] += sent
                self.connections += 1

    def run(self, pid):
        workers = [threading.Thread(target=self.client, args=(n,), daemon=True) for n in range(self.clients)]
        for w in workers:
            w.start()
        start, hangs, peak = time.time(), [], figures(pid)
        while time.time() < self.until and os.path.exists("/proc/%d" % pid):
            for name, port in self.ports.items():
                if not probe(name, port):
                    hangs.append("%s at %.0f s" % (name, time.time() - start))
            try:
                now = figures(pid)
                peak = {k: max(peak[k], now[k]) for k in peak}
            except OSError:
                break
            time.sleep(1)
        for w in workers:
            w.join()
        return hangs, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bench", default=os.path.join(os.path.dirname(__file__), "..", "build-test", "m2-bench"))
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    o = parser.parse_args()

    run = tempfile.mkdtemp(prefix="m2-bench-fuzz-")
    log_path = os.path.join(run, "m2-bench.log")
    # No [bench] keys: the default bench, and a --config that exists.
    open(os.path.join(run, "none.ini"), "w").close()
    # A sanitizer's quarantine of freed memory is the tool's, not m2-bench's.
    env = dict(os.environ, ASAN_OPTIONS="quarantine_size_mb=0:thread_local_quarantine_size_kb=0:" +
               os.environ.get("ASAN_OPTIONS", ""))
    with open(log_path, "w") as log:
        bench = subprocess.Popen([os.path.abspath(o.bench), "--vxi11-port", "0", "--prologix-port", "0", "--modbus-port", "0", "--socket-port", "0",
                                  "--no-portmap", "--config", os.path.join(run, "none.ini")],
                                 stdout=log, stderr=subprocess.STDOUT, cwd=run, env=env)
    try:
        until = time.time() + 20
        text = ""
        while "m2-bench: ready" not in text and time.time() < until and bench.poll() is None:
            time.sleep(0.02)
            text = open(log_path, errors="replace").read()
        if "m2-bench: ready" not in text:
            print("m2-bench did not come up:\n" + text)
            return 1
        ports = {}
        for name, marker in (("VXI-11", "VXI-11 gateway on "), ("Prologix", "Prologix adapter on "),
                             ("Modbus", "Modbus module on ")):
            ports[name] = int(text.split(marker, 1)[1].split()[0].rsplit(":", 1)[1])
        before = figures(bench.pid)
        judge_memory = not sanitized(bench.pid)
        before_cpu = idle_cpu_percent(bench.pid, 1)

        f = fuzzer(ports, o.seconds, o.clients, o.seed)
        hangs, peak = f.run(bench.pid)
        crashed = bench.poll() is not None
        after = before_cpu_after = None
        if not crashed:
            # Every client has gone: what m2-bench holds once its threads have
            # seen it, which may take a moment on a loaded machine.
            settle_by = time.monotonic() + 10
            while True:
                time.sleep(0.2)
                after = figures(bench.pid)
                settled = after["threads"] <= before["threads"] and after["descriptors"] <= before["descriptors"]
                if settled or time.monotonic() > settle_by:
                    break
            before_cpu_after = idle_cpu_percent(bench.pid)
    finally:
        if bench.poll() is None:
            bench.send_signal(signal.SIGTERM)
        try:
            status = bench.wait(timeout=20)
        except subprocess.TimeoutExpired:
            bench.kill()
            status = bench.wait()
    output = open(log_path, errors="replace").read()
    shutil.rmtree(run, ignore_errors=True)
    reports = output.count("ERROR: AddressSanitizer") + output.count("runtime error:") + \
        output.count("ERROR: LeakSanitizer")

    print("fuzz run of m2-bench (%s), seed %d, %.0f s, %d clients" % (o.bench, o.seed, o.seconds, o.clients))
    print("  frames sent: %d (%s) on %d connections" % (
        sum(f.frames.values()), ", ".join("%s %d" % kv for kv in f.frames.items()), f.connections))
    print("  crashes: %d (m2-bench %s; %d sanitizer reports; exit status %d)" % (
        int(crashed) + int(reports > 0), "died" if crashed else "ran on", reports, status))
    print("  hangs: %d%s" % (len(hangs), (" (" + ", ".join(hangs[:5]) + ")") if hangs else ""))
    print("  before: %d threads, %d descriptors, %.1f MB resident, %.1f %% CPU idle" % (
        before["threads"], before["descriptors"], before["rss_mb"], before_cpu))
    print("  peak:   %d threads, %d descriptors, %.1f MB resident" % (
        peak["threads"], peak["descriptors"], peak["rss_mb"]))
    if after:
        print("  after:  %d threads, %d descriptors, %.1f MB resident, %.1f %% CPU idle" % (
            after["threads"], after["descriptors"], after["rss_mb"], before_cpu_after))
    lines = [l for l in output.splitlines() if l.startswith("m2-bench: ") and ": 127.0.0.1:" in l]
    dropped = sum(int(m.group(1)) for m in re.finditer(
        r": (\d+) (?:more )?lines about (?:this connection|clients) were dropped", output))
    kinds = {}
    for line in lines:
        kind = re.sub(r"\d+", "N", re.sub(r'".*"', '"..."', line.split(": ", 3)[-1]))
        kinds[kind] = kinds.get(kind, 0) + 1
    print("  m2-bench wrote %d lines in all; it said %d lines about clients and dropped %d more:" % (
        output.count("\n"), len(lines), dropped))
    for kind, count in sorted(kinds.items(), key=lambda kv: -kv[1]):
        print("    %6d  %s" % (count, kind))
    if reports:
        print(output[output.find("ERROR"):][:3000] if "ERROR" in output else output[-3000:])
    left_behind = False
    if after:
        back = {k: after[k] <= before[k] for k in ("threads", "descriptors")}
        back["memory"] = after["rss_mb"] <= before["rss_mb"] + MEMORY_SLACK_MB
        print("  back at the start: threads %s, descriptors %s, memory %s (within %d MB%s)" % (
            *("yes" if back[k] else "no" for k in ("threads", "descriptors", "memory")), MEMORY_SLACK_MB,
            "" if judge_memory else "; not judged under the sanitizers"))
        left_behind = not (back["threads"] and back["descriptors"] and (back["memory"] or not judge_memory))
    ok = not crashed and not reports and not hangs and not left_behind and status == 0
    if not ok:
        print("FAILED: " + ", ".join(w for w, bad in (("a crash", crashed or reports), ("a hang", hangs),
                                                   ("threads, descriptors or memory left behind", left_behind),
                                                   ("exit status %d" % status, status != 0)) if bad))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
