"""Each performance figure of the station beside the limit it is bounded by,
measured in the same run, and their ratio:

  - test cycles per second on the virtual clock (in process, the simulated
    bench) against the same cycle over a trivial instrument model;
  - the station's overhead in one real-time cycle (headless) over its
    62,200 ms of waits and beep, against 0;
  - one meter query ("?" sent, the reply read) through our vxi11 board and
    our prologix board against one m2-bench, each against request/reply
    exchanges of the same sizes on a loopback TCP connection (two for
    VXI-11's device_write and device_read, one for Prologix's line and
    "++read eoi" answered by the reply);
  - the same query through pyvisa-py (Debian's python3-pyvisa-py, VXI-11)
    against the same m2-bench, and its ratio to our vxi11 board.

Figures only: it never fails on a number. The real-time cycle takes a minute.
The network figures are medians over 5 rounds, each round measuring every
row in turn.

    /usr/bin/python3 benchmarks/limits.py [BUILD_DIR] [QUERIES]

BUILD_DIR (default build/) is configured and built in Release first. As root
it starts rpcbind when no portmapper runs, since pyvisa-py always asks it;
the services it started are stopped by their pids at the end.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(TOP, "build")
QUERIES = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
ROUNDS = 5
SERVICE = os.path.join(TOP, "benchsrv", "tests", "service.sh")
DEBIAN_PYTHON = "/usr/bin/python3"

# Bytes on the wire of one meter query, as our boards send them (record marks
# included for VXI-11; the reply is "+2.47000E+01" and its CR LF).
VXI11_EXCHANGES = ["68", "36", "68", "56"]  # device_write "?\n", device_read
PROLOGIX_EXCHANGES = ["15", "15"]  # "?" escaped, LF, "++read eoi" LF; the reply and its EOI mark

PYVISA = r"""
import sys, time
import pyvisa
rm = pyvisa.ResourceManager("@py")
meter = rm.open_resource("TCPIP::127.0.0.1::gpib0,22::INSTR")
meter.write_termination = "\n"
meter.read_termination = "\r\n"
meter.write("f1r0s1")
times = []
for _ in range(int(sys.argv[1])):
    start = time.perf_counter()
    meter.write("?")
    meter.read()
    times.append((time.perf_counter() - start) * 1e6)
meter.close()
times.sort()
print("median %.1f us" % times[len(times) // 2])
"""


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


FAILURES = []


def measure(*args):
    return subprocess.run(args, capture_output=True, text=True)


def median_us(what, completed):
    """The median of a measuring run; None, with the run's output kept for the end, when it has none."""
    m = re.search(r"median ([0-9.]+) us", completed.stdout)
    if m:
        return float(m.group(1))
    FAILURES.append("%s: %s" % (what, (completed.stdout + completed.stderr).strip()[-300:]))
    return None


def tool(name):
    return os.path.join(BUILD, name)


def cycles_per_second():
    out = run(tool("cycle_benchmark"), "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true")
    rates = {}
    for name in ("BM_VirtualClockCycle", "BM_TrivialModelCycle"):
        m = re.search(name + r"_median .*cycles/s=([0-9.]+)([kM]?)/s", out)
        rates[name] = float(m.group(1)) * {"": 1, "k": 1e3, "M": 1e6}[m.group(2)] if m else None
    return rates["BM_VirtualClockCycle"], rates["BM_TrivialModelCycle"]


def network_rows():
    rows = {}
    rundir = tempfile.mkdtemp(prefix="m2-limits-")
    try:
        run(SERVICE, "start-portmap", rundir)
        run(SERVICE, "start-bench", rundir, "bench", tool("m2-bench"))
        vxi11 = run(SERVICE, "port", rundir, "bench", "VXI-11").strip()
        prologix = run(SERVICE, "port", rundir, "bench", "Prologix").strip()
        # Round after round of each measurement in turn, so that a change in the
        # machine's load falls on ours and on the limits alike.
        runs = {
            "vxi11": [tool("benchsrv/net_roundtrip"), "vxi11", "127.0.0.1:" + vxi11, str(QUERIES // ROUNDS)],
            "prologix": [tool("benchsrv/net_roundtrip"), "prologix", "127.0.0.1:" + prologix, str(QUERIES // ROUNDS)],
            "vxi11 limit": [tool("loopback_exchange"), str(QUERIES // ROUNDS)] + VXI11_EXCHANGES,
            "prologix limit": [tool("loopback_exchange"), str(QUERIES // ROUNDS)] + PROLOGIX_EXCHANGES,
        }
        if os.path.exists(DEBIAN_PYTHON):
            runs["pyvisa-py"] = [DEBIAN_PYTHON, "-c", PYVISA, str(QUERIES // ROUNDS)]
        else:
            FAILURES.append("pyvisa-py: no %s (Debian's python3-pyvisa-py)" % DEBIAN_PYTHON)
        medians = {name: [] for name in runs}
        for _ in range(ROUNDS):
            for name, args in runs.items():
                value = median_us(name, measure(*args))
                if value is not None:
                    medians[name].append(value)
        for name, values in medians.items():
            rows[name] = statistics.median(values) if values else None
    finally:
        subprocess.run([SERVICE, "stop", rundir, "bench"])
        subprocess.run([SERVICE, "stop", rundir, "rpcbind"])
    return rows


def real_time_overhead_ms():
    m = re.search(r"station overhead ([-0-9.]+) ms", run(tool("cycle_benchmark"), "--real-time"))
    return float(m.group(1)) if m else None


def figure(value, unit):
    if value is None:
        return "failed"
    return ("{:,.0f} " if value >= 1000 else "{:.3g} ").format(value) + unit


def ratio(ours, limit):
    return "%.2f" % (ours / limit) if ours and limit else "-"


def main():
    run("cmake", "-S", TOP, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DM2_BUILD_TESTS=ON", "-DM2_NETWORK_BOARDS=ON")
    run("cmake", "--build", BUILD, "--target", "cycle_benchmark", "loopback_exchange", "m2-bench", "net_roundtrip",
        "-j8")
    cycles, trivial = cycles_per_second()
    net = network_rows()
    overhead = real_time_overhead_ms()
    rows = [
        ("Virtual-clock test cycles per second", figure(cycles, "/s"), "trivial model " + figure(trivial, "/s"),
         ratio(1 / cycles if cycles else None, 1 / trivial if trivial else None)),
        ("Station overhead per real-time cycle", figure(overhead, "ms"), "0", "-"),
        ("Meter query, our vxi11 board", figure(net.get("vxi11"), "us"),
         "two exchanges " + figure(net.get("vxi11 limit"), "us"), ratio(net.get("vxi11"), net.get("vxi11 limit"))),
        ("Meter query, our prologix board", figure(net.get("prologix"), "us"),
         "one exchange " + figure(net.get("prologix limit"), "us"),
         ratio(net.get("prologix"), net.get("prologix limit"))),
        ("Meter query, pyvisa-py", figure(net.get("pyvisa-py"), "us"),
         "our vxi11 board " + figure(net.get("vxi11"), "us"), ratio(net.get("pyvisa-py"), net.get("vxi11"))),
    ]
    print("Figures against their limits (medians; %d queries each; %s build):" % (QUERIES, os.path.basename(BUILD)))
    print("  %-38s %-12s %-28s %s" % ("figure", "ours", "limit", "ratio of times"))
    for row in rows:
        print("  %-38s %-12s %-28s %s" % row)
    for failure in FAILURES:
        print("failed: " + failure)


if __name__ == "__main__":
    main()
