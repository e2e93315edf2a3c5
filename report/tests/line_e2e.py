"""The whole line end to end: three stations (the station program on the
virtual clock with a lot of simulated devices, each in a terminal of its own)
test devices while one follower each imports into a PostgreSQL server of the
test's own. Mid-run the server is stopped for 5 s and started again, and one
follower is killed with SIGKILL and started again. At the end the database
holds each file's records once, and the line's views give the figures
computed here from the files. Prints the latency from a record's write to
its import for the records imported live.
    line_e2e.py M2 M2_REPORT WORKDIR"""
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from tmux_session import Session  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "follow", "tests"))
from line_db import Cluster, Follower, check, query, scalar, wait_until  # noqa: E402

M2, REPORT, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
STATIONS = 3
ROUNDS = 24

BENCH = """[clock]
scale = 0
[speaker]
backend = none
[bench]
profile = lot
yield = 0.7
seed = %d
"""


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def parse(path):
    """(limits, records) of a station's file: records as (line, dnum, values, verdict)."""
    lines = open(path, "rb").read().decode().split("\r\n")
    limits = [(f32(float(l.split()[-2])), f32(float(l.split()[-1]))) for l in lines[4:10]]
    records = []
    for number, l in enumerate(lines, 1):
        t = l.split()
        if t and t[0] == "d=":
            records.append((number, int(t[1]), [float(v) for v in t[2:8]], t[8]))
    return limits, records


def figures(path):
    """Devices, retested, first OK, final OK, and NG tests per item with the item outside."""
    limits, records = parse(path)
    first, last, tests = {}, {}, {}
    failed = [0] * 6
    for _, dnum, values, verdict in records:
        first.setdefault(dnum, verdict)
        last[dnum] = verdict
        tests[dnum] = tests.get(dnum, 0) + 1
        for i, v in enumerate(values):
            hi, lo = limits[i]
            if verdict == "NG" and not lo <= f32(v) <= hi:
                failed[i] += 1
    return (len(first), sum(1 for n in tests.values() if n > 1), sum(1 for v in first.values() if v == "OK"),
            sum(1 for v in last.values() if v == "OK")), failed


class Station:
    def __init__(self, n):
        self.name = "st%d" % (n + 1)
        self.run = os.path.join(WORK, self.name)
        os.makedirs(os.path.join(self.run, "data"))
        with open(os.path.join(self.run, "PLATFORM.INI"), "w") as f:
            f.write(BENCH % (n + 1))
        self.path = os.path.join(self.run, "data", "LINE.dat")
        self.session = Session('"%s"' % M2, self.run)
        self.writes = []  # the file's modification time after each record
        self.failed_last = False

    def start(self):
        s = self.session
        s.wait_text("Select Mode")
        s.keys("p")
        s.wait_text("Do you want to save the data file ? [ Y / N ]")
        s.keys("y")
        s.wait_text("Input data file name :")
        s.keys("-l", "LINE")
        s.keys("Enter")
        s.wait_for(lambda r: "F9,ENTER" in r[23], "the wait-mode bar")

    def press(self):
        self.size = os.path.getsize(self.path)
        # A failed device is tested again once, as an operator would.
        self.session.keys("F8" if self.failed_last else "F9")

    def wait(self):
        wait_until(self.name + "'s record", lambda: os.path.getsize(self.path) > self.size)
        self.writes.append(os.stat(self.path).st_mtime_ns / 1e9)
        screen = self.session.wait_for(lambda r: "F9,ENTER" in r[23] and r[1][70:74] in ("GOOD", "FAIL"),
                                       "the end of " + self.name + "'s cycle")
        self.failed_last = screen[1][70:74] == "FAIL" and not self.failed_last


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    cluster = Cluster(os.path.join(WORK, "pg"))
    stations, followers = [], {}
    try:
        if cluster.skip:
            if os.environ.get("CI") == "true":
                raise AssertionError(cluster.skip)
            print("SKIP: " + cluster.skip)
            sys.exit(77)
        dest = cluster.database("line")
        for n in range(STATIONS):
            stations.append(Station(n))
            time.sleep(0.01)  # tmux sockets are named by the millisecond
        for st in stations:
            st.start()
            followers[st.name] = Follower(REPORT, [os.path.join(st.run, "data")], dest, st.name,
                                          os.path.join(WORK, st.name + ".log"))
        down = []
        for r in range(ROUNDS):
            if r == ROUNDS // 3:
                cluster.stop()
                down.append(time.time())
            if r == ROUNDS // 3 + 4:
                time.sleep(max(0.0, down[0] + 5 - time.time()))
                cluster.start()
                down.append(time.time())
            if r == 2 * ROUNDS // 3:
                followers["st2"].stop(signal.SIGKILL)
            if r == 2 * ROUNDS // 3 + 2:
                followers["st2"] = Follower(REPORT, [os.path.join(stations[1].run, "data")], dest, "st2",
                                            os.path.join(WORK, "st2-again.log"))
            for st in stations:
                st.press()
            for st in stations:
                st.wait()
        for st in stations:
            st.session.keys("Escape")
            check(st.session.exit_status() == 1, st.name + " did not end with Esc")

        total = sum(len(parse(st.path)[1]) for st in stations)
        wait_until("every record in the database", lambda: int(scalar(dest, "SELECT COUNT(*) FROM record")) >= total, 30)
        time.sleep(0.3)
        for st in stations:
            check(followers[st.name].stop() == 0, st.name + "'s follower after SIGTERM")
        log = open(os.path.join(WORK, "st1.log")).read()
        check(log.count("cannot be reached") == 1 and "reachable again" in log, "st1's follower on the outage: " + log)

        for st in stations:
            _, records = parse(st.path)
            rows = query(dest, "SELECT r.line, r.dnum, r.verdict, m.value FROM record r JOIN datafile f ON f.id = r.file_id "
                               "JOIN measurement m ON m.file_id = r.file_id AND m.seq = r.seq "
                               "WHERE f.station = '%s' ORDER BY r.seq, m.pos" % st.name)
            got = [(int(rows[i][0]), int(rows[i][1]), [round(float(x[3]), 3) for x in rows[i:i + 6]], rows[i][2])
                   for i in range(0, len(rows), 6)]
            check(got == records, "%s: the database holds other records than the file:\n%r\n%r" % (st.name, got, records))

            devices, failed = figures(st.path)
            hours = query(dest, "SELECT SUM(devices), SUM(retested), SUM(first_pass_ok), SUM(final_ok) "
                                "FROM line_yield_per_hour WHERE station = '%s'" % st.name)[0]
            check(tuple(int(x) for x in hours) == devices, "%s: yield per hour %r, from the file %r" % (st.name, hours, devices))
            per_item = dict(query(dest, "SELECT item, failed_tests FROM line_failures_per_item WHERE station = '%s'" % st.name))
            want = {str(i + 1): str(n) for i, n in enumerate(failed) if n}
            check(per_item == want, "%s: failures per item %r, from the file %r" % (st.name, per_item, want))
            latest = query(dest, "SELECT dnum FROM line_latest_records WHERE station = '%s' AND newest = 1" % st.name)
            check(latest == [(str(records[-1][1]),)], "%s: latest record %r" % (st.name, latest))
        check(any(figures(st.path)[0][1] for st in stations), "no retests in the lot")

        # The report from the database is the report from the files, for the line and for one station.
        # The files are taken in the natural order of their names, the
        # database's in the order their followers first stored them: links
        # named by the stored file's id give the files in that order.
        ids = {st.name: int(scalar(dest, "SELECT id FROM datafile WHERE station = '%s'" % st.name)) for st in stations}
        in_order = os.path.join(WORK, "in_order")
        os.makedirs(in_order)
        for st in stations:
            os.symlink(st.path, os.path.join(in_order, "%d.dat" % ids[st.name]))

        def report(*args):
            out = subprocess.run([REPORT] + list(args), capture_output=True, text=True)
            check(out.returncode == 0, "m2-report %r: status %d: %s" % (args, out.returncode, out.stderr))
            text = out.stdout
            for st in stations:
                text = text.replace("%s:%s (file %d)" % (st.name, st.path, ids[st.name]), st.path)
                text = text.replace(os.path.join(in_order, "%d.dat" % ids[st.name]), st.path)
            return text
        check(report(*[os.path.join(in_order, "%d.dat" % ids[st.name]) for st in stations]) == report("--from", dest),
              "the line's report from the database")
        check(report(stations[2].path) == report("--from", dest, "--station", "st3"), "st3's report from the database")
        html = os.path.join(WORK, "line.html")
        report("--from", dest, "--quiet", "--html", html)
        check(os.path.getsize(html) > 0, "no HTML report from the database")

        # Latency of the records imported live: write (the file's time) to imported_at.
        late = []
        for st in stations:
            at = query(dest, "SELECT EXTRACT(EPOCH FROM r.imported_at), r.live FROM record r JOIN datafile f "
                             "ON f.id = r.file_id WHERE f.station = '%s' ORDER BY r.seq" % st.name)
            late += [float(t) - w for (t, live), w in zip(at, st.writes) if live == "1"]
        check(late, "no record imported live")
        print("records: %d over %d stations; imported live: %d; write to import: median %.0f ms, worst %.0f ms"
              % (total, STATIONS, len(late), 1000 * statistics.median(late), 1000 * max(late)))
    finally:
        for f in followers.values():
            if f.proc.poll() is None:
                f.stop(signal.SIGKILL)
        for st in stations:
            st.session.close()
        cluster.close()
    shutil.rmtree(WORK, ignore_errors=True)
    print("line end to end: passed")


if __name__ == "__main__":
    main()
