"""Round trip of one meter query ("?" sent, the reply read) on loopback,
against one m2-bench: our vxi11 board, our prologix board (both through the
GPIB controller library) and pyvisa-py as a VXI-11 client, side by side.
Figures only: it never fails on a number.

    benchmarks/net_roundtrip.py [BUILD_DIR] [QUERIES]

BUILD_DIR (default build/) is configured and built first. As root it starts
rpcbind when no portmapper runs, since pyvisa-py always asks it; the
services it started are stopped by their pids at the end.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(TOP, "build")
QUERIES = int(sys.argv[2]) if len(sys.argv) > 2 else 500
SERVICE = os.path.join(TOP, "benchsrv", "tests", "service.sh")
DEBIAN_PYTHON = "/usr/bin/python3"

PYVISA = r"""
import statistics, sys, time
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
    reply = meter.read()
    times.append((time.perf_counter() - start) * 1e6)
meter.close()
times.sort()
print("median %.0f us, mean %.0f us, min %.0f us, max %.0f us, reply %r"
      % (times[len(times) // 2], statistics.mean(times), times[0], times[-1], reply))
"""


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def main():
    run("cmake", "-S", TOP, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DM2_BUILD_TESTS=ON", "-DM2_NETWORK_BOARDS=ON")
    run("cmake", "--build", BUILD, "--target", "m2-bench", "net_roundtrip", "-j8")
    rundir = tempfile.mkdtemp(prefix="m2-net-bench-")
    rows = []
    try:
        print(run(SERVICE, "start-portmap", rundir).strip())
        run(SERVICE, "start-bench", rundir, "bench", os.path.join(BUILD, "m2-bench"))
        vxi11 = run(SERVICE, "port", rundir, "bench", "VXI-11").strip()
        prologix = run(SERVICE, "port", rundir, "bench", "Prologix").strip()
        tool = os.path.join(BUILD, "benchsrv", "net_roundtrip")
        for label, board, address in [("our vxi11 board", "vxi11", "127.0.0.1:" + vxi11),
                                      ("our prologix board", "prologix", "127.0.0.1:" + prologix)]:
            out = subprocess.run([tool, board, address, str(QUERIES)], capture_output=True, text=True)
            m = re.search(r"(median .*), reply", out.stdout)
            rows.append((label, m.group(1) if m else "failed: " + (out.stdout + out.stderr).strip()))
        if os.path.exists(DEBIAN_PYTHON):
            out = subprocess.run([DEBIAN_PYTHON, "-c", PYVISA, str(QUERIES)], capture_output=True, text=True)
            m = re.search(r"(median .*), reply", out.stdout)
            rows.append(("pyvisa-py (VXI-11)", m.group(1) if m else "failed: " + out.stderr.strip()[-200:]))
    finally:
        subprocess.run([SERVICE, "stop", rundir, "bench"])
        subprocess.run([SERVICE, "stop", rundir, "rpcbind"])
    print("Round trip of one meter query on loopback (%d queries each, m2-bench, %s build):" %
          (QUERIES, os.path.basename(BUILD)))
    for label, figures in rows:
        print("  %-20s %s" % (label, figures))


if __name__ == "__main__":
    main()
