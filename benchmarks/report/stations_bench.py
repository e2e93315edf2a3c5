"""Figures for a line of stations on one PostgreSQL server of its own: each
station writes one record a second to its data file, each followed by an
m2-report --follow of its own, the writes spread evenly over the second.
Prints the time from a record's write to the follower telling it is in the
database (its transaction committed): min, median, 99th percentile and max,
with the CPU time of the followers together and of the server's processes,
and the load of the machine. Each file holds some records before the
followers start (caught up first), so that every item's points are a full
ring and its alarms in place from the first measured record on.
Builds an optimised m2-report in build-bench/ first.
    benchmarks/report/stations_bench.py [--stations 200] [--seconds 180] [--before 600]"""
import argparse
import os
import random
import selectors
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "report", "follow", "tests"))
from bench_build import optimised_report  # noqa: E402
from line_db import Cluster, header, query, scalar, wait_until  # noqa: E402

# The header's items: nominal value and spread, within the limits of line_db.HEADER.
NOMINAL = [(24.7, 0.02), (3.85, 0.1), (8.2, 0.2), (2.75, 0.05), (440.125, 1.0), (31.4, 2.0)]
LIMITS = [(24.6, 24.8), (3.0, 4.5), (6.0, 11.0), (2.3, 3.3), (430.0, 450.0), (20.0, 50.0)]


def record(rng, dnum):
    values = [rng.gauss(m, s) for m, s in NOMINAL]
    ok = all(lo <= round(v, 3) <= hi for v, (lo, hi) in zip(values, LIMITS))
    return ("\r\n d=%6d " % (dnum % 65536) + "".join(" %7.3f " % v for v in values) + ("    OK" if ok else "    NG")).encode()


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as st:
            fields = st.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_cpu(postmaster):
    """The CPU time of the server and of every process it started (its
    backends, checkpointer, autovacuum), as they stand now."""
    total = cpu_seconds(postmaster)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as st:
                fields = st.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == postmaster:
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(round(p / 100 * (len(sorted_values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stations", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--before", type=int, default=600, help="records in each file before the followers start")
    ap.add_argument("--report", help="the m2-report to run (default: build one in build-bench/)")
    args = ap.parse_args()
    report = args.report or optimised_report()[0]
    rng = random.Random(29)
    work = tempfile.mkdtemp(prefix="m2-stations-bench-")
    cluster = Cluster(os.path.join(work, "pg"))
    followers = []
    try:
        if cluster.skip:
            sys.exit(cluster.skip)
        # One connection per follower, and room for the benchmark's own.
        query(cluster.uri, "ALTER SYSTEM SET max_connections = %d" % (args.stations + 50))
        cluster.stop()
        cluster.start()
        dest = cluster.database("line")
        paths, dnums = [], []
        for s in range(args.stations):
            folder = os.path.join(work, "s%03d" % s)
            os.makedirs(folder)
            path = os.path.join(folder, "LINE.dat")
            with open(path, "wb") as out:
                out.write(header("S%03d" % s) + b"".join(record(rng, d) for d in range(1, args.before + 1)))
            paths.append(path)
            dnums.append(args.before)
        sel = selectors.DefaultSelector()
        for s in range(args.stations):
            p = subprocess.Popen([report, "--follow", os.path.dirname(paths[s]), "--db", dest, "--station", "s%03d" % s],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            os.set_blocking(p.stdout.fileno(), False)
            sel.register(p.stdout, selectors.EVENT_READ, s)
            followers.append(p)
        start = time.monotonic()
        total = args.stations * args.before

        def caught_up():
            for key, _ in sel.select(timeout=0):
                key.fileobj.read()
            return int(scalar(dest, "SELECT COALESCE(SUM(records), 0) FROM datafile")) == total
        wait_until("the catch-up", caught_up, timeout=3600, every=0.5)
        print("catch-up of %d stations x %d records: %.1f s" % (args.stations, args.before, time.monotonic() - start))
        time.sleep(2)
        for key, _ in sel.select(timeout=0):
            key.fileobj.read()

        pending = [[] for _ in range(args.stations)]  # write times not yet told
        partial = [b""] * args.stations
        late = []

        def read_told(timeout):
            for key, _ in sel.select(timeout=max(0.0, timeout)):
                s = key.data
                chunk = key.fileobj.read() or b""
                now = time.monotonic()
                lines = (partial[s] + chunk).split(b"\n")
                partial[s] = lines.pop()
                for line in lines:
                    if b" new records added to file " not in line:
                        continue
                    n = int(line.rsplit(b": ", 1)[1].split(b" ", 1)[0])
                    for _ in range(min(n, len(pending[s]))):
                        late.append(now - pending[s].pop(0))

        load_before = os.getloadavg()
        postmaster = int(open(os.path.join(cluster.dir, "data", "postmaster.pid")).readline())
        f_cpu, s_cpu = sum(cpu_seconds(p.pid) for p in followers), server_cpu(postmaster)
        t0 = time.monotonic()
        written = 0
        step = 1.0 / args.stations
        while True:
            due = t0 + written * step
            if due - t0 >= args.seconds:
                break
            read_told(due - time.monotonic())
            if time.monotonic() < due:
                continue
            s = written % args.stations
            dnums[s] += 1
            data = record(rng, dnums[s])
            pending[s].append(time.monotonic())
            with open(paths[s], "ab") as out:
                out.write(data)
            written += 1
        end = time.monotonic() + 60
        while any(pending) and time.monotonic() < end:
            read_told(0.05)
        wall = time.monotonic() - t0
        f_cpu = sum(cpu_seconds(p.pid) for p in followers) - f_cpu
        s_cpu = server_cpu(postmaster) - s_cpu
        load_after = os.getloadavg()
        late.sort()
        lost = sum(len(p) for p in pending)
        print("%d stations x 1 record a second for %.0f s: %d records written, %d told in the database%s"
              % (args.stations, args.seconds, written, len(late), " (%d never told)" % lost if lost else ""))
        print("append to row (write to the follower's commit): min %.1f ms, median %.1f ms, p99 %.1f ms, max %.1f ms"
              % (1000 * late[0], 1000 * statistics.median(late), 1000 * percentile(late, 99), 1000 * late[-1]))
        print("followers' CPU together: %.1f s (%.2f cores, %.2f ms a record); server's CPU: %.1f s (%.2f cores, "
              "%.2f ms a record)" % (f_cpu, f_cpu / wall, 1000 * f_cpu / max(1, written), s_cpu, s_cpu / wall,
                                     1000 * s_cpu / max(1, written)))
        print("load average (1, 5, 15 min) before %.1f %.1f %.1f, after %.1f %.1f %.1f on %d cores"
              % (load_before + load_after + (os.cpu_count(),)))
    finally:
        for p in followers:
            p.terminate()
        for p in followers:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        cluster.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
