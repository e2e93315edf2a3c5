"""Figures for the line database at a line's size, on SQLite and on a
PostgreSQL server of its own:
  - per file size (records already in the file): the catch-up of the file,
    then records appended one at a time as the station writes them, with the
    time until the follower says each is in the database and its CPU time
    per record, which should not grow with the file;
  - per line size: a line of --stations stations (20 unless given), each
    with a data file of an equal share of the records, made by m2-report-lot
    and imported after the fact by m2-report --db, --jobs at once; then the
    time of each view's query as a dashboard asks it, one station's newest
    20 records, capability_per_item.sql and an indexed lookup beside them
    (min / median / max of --repeats), each beside its bound where it has
    one, and m2-report --from over one station;
  - per line size of --cut (PostgreSQL): a follower per station, the others
    each appending a record a second, while one station's file is cut inside
    a record and written on: the cut's import time and the others'
    append-to-row latency (min / median / p99 / max) during it and over the
    whole run.
Builds an optimised m2-report in build-bench/ first, unless --report gives one.
    benchmarks/report/line_db_bench.py [--report M2_REPORT --lot M2_REPORT_LOT]
        [--files 1000,100000,1000000] [--appends 200] [--views 1000000,10000000]
        [--cut 300000,10000000] [--stations 20] [--jobs 20] [--repeats 5]
        [--keep 0.5] [--before 5] [--after 5] [--db sqlite,postgres] [--work DIR]"""
import argparse
import collections
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "report", "follow", "tests"))
from line_db import Cluster, Follower, query, record, scalar, wait_until  # noqa: E402

# The views as the dashboard asks them; st01 is one station of the line.
VIEWS = [
    ("line_yield_per_hour", "SELECT * FROM line_yield_per_hour"),
    ("line_failures_per_item", "SELECT * FROM line_failures_per_item"),
    ("line_latest_records", "SELECT * FROM line_latest_records WHERE newest <= 20"),
    ("line_run_rule_alarms", "SELECT * FROM line_run_rule_alarms WHERE newest <= 25"),
    ("a station's alarms", "SELECT * FROM line_run_rule_alarms WHERE station = 'st01' AND newest <= 25"),
    ("a station's newest 20", "SELECT * FROM line_latest_records WHERE station = 'st01' AND newest <= 20"),
    ("capability_per_item.sql", open(os.path.join(TOP, "report", "queries", "capability_per_item.sql")).read().rstrip()
     .rstrip(";")),
    ("an indexed lookup", "SELECT * FROM record WHERE file_id = 1 AND seq = 100"),
]
# The bounds a line of 10,000,000 records on PostgreSQL is held to (median, seconds).
BOUNDS = {"line_run_rule_alarms": 0.050, "a station's newest 20": 0.005, "capability_per_item.sql": 0.100}
ADDED = re.compile(r"(\d+) new records added to file ")
# A view that takes longer than this is stopped and its time given as more than it.
VIEW_LIMIT_S = 300


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as st:
        fields = st.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def file_records(dest, name):
    try:
        return int(scalar(dest, "SELECT COALESCE(SUM(records), 0) FROM datafile WHERE path LIKE '%%%s'" % name))
    except (AssertionError, sqlite3.Error):
        return -1


def added_lines(log):
    with open(log, "rb") as f:
        return f.read().count(b" new records added to file ")


def appends(report, lot, dest, work, size, count):
    """Catch-up of a file of size records, then count records appended one at a
    time: each is in the database when the follower says so (its log is
    watched every half millisecond)."""
    data = os.path.join(work, "data%d" % size)
    os.makedirs(data)
    name = "F%d.dat" % size
    path = os.path.join(data, name)
    log = os.path.join(work, "follow%d.log" % size)
    subprocess.run([lot, path, str(size), "7"], check=True)
    start = time.monotonic()
    f = Follower(report, [data], dest, "bench%d" % size, log)
    try:
        wait_until("the catch-up", lambda: file_records(dest, name) == size, timeout=7200)
        catch_up = time.monotonic() - start
        time.sleep(0.5)
        cpu, seen = cpu_seconds(f.proc.pid), []
        for n in range(1, count + 1):
            told = added_lines(log)
            with open(path, "ab") as out:
                out.write(record(n))
            start = time.monotonic()
            wait_until("an appended record", lambda: added_lines(log) > told, timeout=120, every=0.0005)
            seen.append(time.monotonic() - start)
            time.sleep(0.01)
        per_record = (cpu_seconds(f.proc.pid) - cpu) / len(seen)
        got = file_records(dest, name)
        if got != size + count:
            raise AssertionError("%d records of %s in the database, not %d" % (got, name, size + count))
    finally:
        f.stop()
    dead = ""
    if dest.startswith("postgresql://"):
        # The server's own count, which it updates a moment later.
        time.sleep(1)
        rows = query(dest, "SELECT SUM(n_dead_tup), SUM(n_live_tup) FROM pg_stat_user_tables")[0]
        dead = "; dead rows %s beside %s live" % rows
    print("  %9d records in the file: catch-up %.1f s (%.0f records/s); %d records appended one at a time: each in "
          "the database after median %.1f ms, worst %.1f ms; follower CPU %.2f ms per record%s"
          % (size, catch_up, size / catch_up, count, 1000 * statistics.median(seen), 1000 * max(seen),
             1000 * per_record, dead), flush=True)


def timed_query(dest, sql):
    """Seconds, or None past VIEW_LIMIT_S."""
    if dest.startswith("postgresql://"):
        script = "SET statement_timeout = '%ds';\n\\timing on\n%s;\n" % (VIEW_LIMIT_S, sql)
        out = subprocess.run(["psql", "-X", "-q", "-o", "/dev/null", dest], input=script, capture_output=True, text=True)
        if "statement timeout" in out.stderr:
            return None
        times = [line for line in (out.stdout + out.stderr).splitlines() if line.startswith("Time:")]
        if out.returncode != 0 or not times:
            raise AssertionError("psql: " + out.stderr)
        return float(times[-1].split()[1]) / 1000
    with sqlite3.connect(dest) as c:
        deadline = time.monotonic() + VIEW_LIMIT_S
        c.set_progress_handler(lambda: time.monotonic() > deadline, 100000)
        start = time.monotonic()
        try:
            c.execute(sql).fetchall()
        except sqlite3.OperationalError as e:
            if "interrupted" in str(e):
                return None
            raise
        return time.monotonic() - start


def run_at_most(commands, jobs, what):
    """Runs the commands, jobs at once; each must succeed."""
    waiting, running = list(commands), []
    while waiting or running:
        while waiting and len(running) < jobs:
            cmd = waiting.pop(0)
            running.append((cmd, subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)))
        cmd, proc = running.pop(0)
        out = proc.communicate()[0]
        if proc.returncode != 0:
            raise AssertionError("%s: %s: %s" % (what, " ".join(cmd), out))


def build_line(report, lot, dest, work, total, stations, jobs):
    """A line of stations st01, st02, ..., each a folder of its own holding
    one data file of total / stations records (a seed of its own), imported
    after the fact into dest, jobs at once. Gives [(station, folder, file)]."""
    per = total // stations
    line = []
    for n in range(1, stations + 1):
        folder = os.path.join(work, "line%d" % total, "st%02d" % n)
        os.makedirs(folder)
        line.append(("st%02d" % n, folder, os.path.join(folder, "LOT.dat")))
    start = time.monotonic()
    run_at_most([[lot, path, str(per), str(total % 9973 + n)] for n, (_, _, path) in enumerate(line)], 32,
                "m2-report-lot")
    made = time.monotonic() - start
    start = time.monotonic()
    run_at_most([[report, "--quiet", "--db", dest, "--station", st, path] for st, _, path in line], jobs, "import")
    took = time.monotonic() - start
    print("  a line of %d stations x %d records: the files made in %.2f s (%.0f MB), imported after the fact in %.1f s "
          "(%.0f records/s, %d at once)" % (stations, per, made, sum(os.path.getsize(p) for _, _, p in line) / 1e6,
                                            took, per * stations / took, min(jobs, stations)), flush=True)
    if dest.startswith("postgresql://"):
        query(dest, "ANALYZE")
    return line


def views(report, dest, repeats):
    """The views' times over the line in dest."""
    total = int(scalar(dest, "SELECT COALESCE(SUM(records), 0) FROM datafile"))
    for name, sql in VIEWS:
        t = [timed_query(dest, sql) for _ in range(repeats)]
        if None in t:
            shown = "more than %d s" % VIEW_LIMIT_S
        else:
            shown = "%.1f / %.1f / %.1f ms (min / median / max of %d)" % (
                1000 * min(t), 1000 * statistics.median(t), 1000 * max(t), repeats)
        if name in BOUNDS:
            met = None not in t and statistics.median(t) < BOUNDS[name]
            shown += "; bound %.0f ms: %s" % (1000 * BOUNDS[name], "met" if met else "MISSED")
        print("  %9d records in the database: %-23s %s" % (total, name, shown), flush=True)
    start = time.monotonic()
    out = subprocess.run([report, "--quiet", "--from", dest, "--station", "st01"], capture_output=True, text=True)
    print("  %9d records in the database: m2-report --from one station, %s records: %.1f s%s"
          % (total, scalar(dest, "SELECT SUM(records) FROM datafile WHERE station = 'st01'"), time.monotonic() - start,
             "" if out.returncode == 0 else " (status %d: %s)" % (out.returncode, out.stderr.strip()[:200])),
          flush=True)


class LineFollower:
    """m2-report --follow of one station's folder, each line it says taken
    with the time it was read."""

    def __init__(self, report, station, folder, dest):
        self.station, self.lines, self.cond = station, [], threading.Condition()
        self.proc = subprocess.Popen([report, "--follow", folder, "--db", dest, "--station", station],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            with self.cond:
                self.lines.append((now, line.rstrip("\n")))
                self.cond.notify_all()

    def wait_for(self, what, since=0, timeout=3600):
        """The time and text of the first line from index since on that has what in it."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines[since:]:
                    if what in line:
                        return t, line
                if time.monotonic() > end or self.proc.poll() is not None:
                    raise AssertionError("%s: no line with %r; it said: %s" % (self.station, what,
                                                                                [l for _, l in self.lines[-5:]]))
                self.cond.wait(0.5)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.thread.join(timeout=10)


def spread(xs):
    xs = sorted(xs)
    if not xs:
        return "none"
    p99 = xs[min(len(xs) - 1, int(0.99 * len(xs)))]
    return "%d appends: min %.1f / median %.1f / p99 %.1f / max %.1f ms" % (
        len(xs), 1000 * xs[0], 1000 * statistics.median(xs), 1000 * p99, 1000 * xs[-1])


def cut_bench(report, dest, line, keep, before, after):
    """A follower per station; every station but the last appends a record a
    second (spread over the second); before seconds in, the last station's
    file is cut inside a record keep of the way through and written on, and
    the others append for after seconds more once its import is done."""
    total = int(scalar(dest, "SELECT SUM(records) FROM datafile"))
    have = dict(query(dest, "SELECT station, records FROM datafile"))
    followers = [LineFollower(report, st, folder, dest) for st, folder, _ in line]
    try:
        started = time.monotonic()
        for f in followers:
            f.wait_for("nothing new (file")
        settled = time.monotonic() - started
        cut_station, cut_folder, cut_path = line[-1]
        others = line[:-1]
        pending = {st: collections.deque() for st, _, _ in others}
        written = {st: 0 for st, _, _ in others}
        arrived = []  # (write time, latency)
        writing, stop = threading.Event(), threading.Event()  # the writes' end, then the watchers'
        lock = threading.Lock()

        def write(n):
            st, _, path = others[n % len(others)]
            with lock:
                with open(path, "ab") as out:
                    out.write(record(n % 60000))
                pending[st].append(time.monotonic())
                written[st] += 1

        def station_writes():
            first = time.monotonic()
            n = 0
            while True:
                wait = first + n / len(others) - time.monotonic()
                if writing.wait(max(wait, 0)):
                    return
                write(n)
                n += 1

        def matches(f):
            seen = 0
            while not stop.is_set() or any(pending.values()):
                with f.cond:
                    f.cond.wait_for(lambda: len(f.lines) > seen or stop.is_set(), timeout=0.2)
                    lines = f.lines[seen:]
                    seen = len(f.lines)
                for t, text in lines:
                    m = ADDED.search(text)
                    if m:
                        with lock:
                            for _ in range(int(m.group(1))):
                                if pending[f.station]:
                                    w = pending[f.station].popleft()
                                    arrived.append((w, t - w))
                if stop.is_set() and time.monotonic() - stopped[0] > 10:
                    return

        stopped = [0.0]
        watchers = [threading.Thread(target=matches, args=(f,), daemon=True) for f in followers[:-1]]
        for w in watchers:
            w.start()
        writer = threading.Thread(target=station_writes, daemon=True)
        writer.start()
        time.sleep(before)
        # The cut: inside the record keep of the way through, then the station writes on.
        size = os.path.getsize(cut_path)
        with open(cut_path, "rb") as f:
            f.seek(int(size * keep))
            chunk = f.read(1 << 16)
        at = int(size * keep) + chunk.index(b"\r\n d=") + 12
        told = len(followers[-1].lines)
        os.truncate(cut_path, at)
        with open(cut_path, "ab") as out:
            out.write(b"".join(record(60000 + i) for i in range(5)))
        cut_at = time.monotonic()
        done, said = followers[-1].wait_for(" new records added to file ", since=told, timeout=30)
        notice = [l for _, l in followers[-1].lines[told:] if "cut inside" in l]
        time.sleep(after)
        writing.set()
        writer.join()
        stopped[0] = time.monotonic()
        stop.set()
        for w in watchers:
            w.join(timeout=30)
        lost = sum(len(q) for q in pending.values())
        # What the followers said is what the database holds.
        now = dict(query(dest, "SELECT station, records FROM datafile"))
        short = [st for st in written if int(now[st]) != int(have[st]) + written[st]]
        # An append waited on the cut if it was written before the cut's import
        # ended and arrived after the cut.
        during = [lat for w, lat in arrived if w <= done and w + lat >= cut_at]
        within = [lat for w, lat in arrived if not (w <= done and w + lat >= cut_at)]
        kept = int(scalar(dest, "SELECT records FROM datafile WHERE station = '%s'" % cut_station))
        print("  %9d records in the line: %d followers settled in %.2f s; %s's file (%s records) cut inside a record "
              "%.0f %% of the way through and 5 records written on: imported in %.2f s (%d records stay; %s)"
              % (total, len(followers), settled, cut_station, have[cut_station], 100 * keep, done - cut_at, kept,
                 "told: " + notice[0][:80] + "..." if notice else "NO NOTICE of the cut"), flush=True)
        print("  %9d records in the line: the other %d stations' append-to-row of the appends under way during the "
              "cut's import: %s"
              % (total, len(others), spread(during)), flush=True)
        print("  %9d records in the line: the others before and after it: %s; over the whole run: %s; "
              "%d not arrived; %s; within 1 s throughout: %s"
              % (total, spread(within), spread([lat for _, lat in arrived]), lost,
                 "the database holds each station's records and those appended" if not short
                 else "the database holds other counts at " + ", ".join(short),
                 "yes" if not lost and not short and all(lat < 1 for _, lat in arrived) else "NO"), flush=True)
    finally:
        for f in followers:
            f.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--report")
    ap.add_argument("--lot")
    ap.add_argument("--files", default="1000,100000,1000000")
    ap.add_argument("--views", default="1000000,10000000")
    ap.add_argument("--cut", default="300000,10000000")
    ap.add_argument("--stations", type=int, default=20)
    ap.add_argument("--jobs", type=int, default=20, help="imports at once into PostgreSQL (SQLite: one at a time)")
    ap.add_argument("--keep", type=float, default=0.5, help="where the cut falls in its file")
    ap.add_argument("--before", type=float, default=5)
    ap.add_argument("--after", type=float, default=5)
    ap.add_argument("--db", default="sqlite,postgres")
    ap.add_argument("--appends", type=int, default=200)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--work", help="the folder for the files and databases (a fresh one in TMPDIR unless given)")
    a = ap.parse_args()
    report, lot = a.report, a.lot
    if not report:
        build = os.path.join(TOP, "build-bench")
        subprocess.run(["cmake", "-S", TOP, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DM2_BUILD_REPORT=ON"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "m2-report", "m2-report-lot", "-j6"], check=True,
                       stdout=subprocess.DEVNULL)
        report, lot = os.path.join(build, "m2-report"), os.path.join(build, "m2-report-lot")
    top_work = tempfile.mkdtemp(prefix="m2-line-db-bench-", dir=a.work)
    cluster = None
    sizes = lambda text: [int(x) for x in text.split(",") if x]  # noqa: E731
    try:
        for db in a.db.split(","):
            if db == "postgres":
                cluster = Cluster(os.path.join(top_work, "pg"))
                if cluster.skip:
                    print("postgres: skipped: " + cluster.skip)
                    continue
                database = cluster.database
            else:
                database = lambda name: os.path.join(top_work, name + ".sqlite")  # noqa: E731
            print(db + ":", flush=True)
            work = os.path.join(top_work, db)
            os.makedirs(work)
            if a.files:
                dest = database("files")
                for size in sizes(a.files):
                    appends(report, lot, dest, work, size, a.appends)
            cuts = sizes(a.cut) if db == "postgres" else []
            for size in sorted(set(sizes(a.views) + cuts)):
                dest = database("line%d" % size)
                line = build_line(report, lot, dest, work, size, a.stations, a.jobs if db == "postgres" else 1)
                if size in sizes(a.views):
                    views(report, dest, a.repeats)
                if size in cuts:
                    cut_bench(report, dest, line, a.keep, a.before, a.after)
                if db == "postgres":
                    query(cluster.uri, "DROP DATABASE line%d" % size)
                else:
                    os.remove(dest)
                subprocess.run(["rm", "-rf", os.path.join(work, "line%d" % size)])
            if cluster:
                cluster.close()
                cluster = None
    finally:
        if cluster:
            cluster.close()
        subprocess.run(["rm", "-rf", top_work])


if __name__ == "__main__":
    main()
