"""Figures for the line database at a line's size, on SQLite and on a
PostgreSQL server of its own:
  - per file size (records already in the file): the catch-up of the file,
    then records appended one at a time as the station writes them, with the
    time until the follower says each is in the database and its CPU time
    per record, which should not grow with the file;
  - per database size: the time of each view's query as a dashboard asks it,
    and of m2-report --from over the station with the most records.
Builds an optimised m2-report in build-bench/ first, unless --report gives one.
    benchmarks/report/line_db_bench.py [--report M2_REPORT --lot M2_REPORT_LOT]
        [--files 1000,100000,1000000] [--appends 200] [--views 1000000,10000000]
        [--repeats 3] [--db sqlite,postgres]"""
import argparse
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "report", "follow", "tests"))
from line_db import Cluster, Follower, query, record, scalar, wait_until  # noqa: E402

VIEWS = [
    ("line_yield_per_hour", "SELECT * FROM line_yield_per_hour"),
    ("line_failures_per_item", "SELECT * FROM line_failures_per_item"),
    ("line_latest_records", "SELECT * FROM line_latest_records WHERE newest <= 20"),
    ("line_run_rule_alarms", "SELECT * FROM line_run_rule_alarms WHERE newest <= 25"),
    ("a station's newest 20", "SELECT * FROM line_latest_records WHERE station = 'views' AND newest <= 20"),
    ("capability_per_item.sql", open(os.path.join(TOP, "report", "queries", "capability_per_item.sql")).read().rstrip()
     .rstrip(";")),
    ("an indexed lookup", "SELECT * FROM record WHERE file_id = 1 AND seq = 100"),
]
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


def views(report, lot, dest, work, size, have, repeats):
    """The views' times once the database holds size records (have are there)."""
    if size > have:
        data = os.path.join(work, "views%d" % size)
        os.makedirs(data)
        path = os.path.join(data, "V.dat")
        # A seed of its own: a file that began as an imported one would be taken for it, grown.
        subprocess.run([lot, path, str(size - have), str(size % 9973)], check=True)
        start = time.monotonic()
        out = subprocess.run([report, "--quiet", "--db", dest, "--station", "views", path], capture_output=True, text=True)
        if out.returncode != 0:
            raise AssertionError("import: " + out.stdout + out.stderr)
        print("  imported %d records after the fact in %.1f s" % (size - have, time.monotonic() - start), flush=True)
        os.remove(path)
    total = int(scalar(dest, "SELECT COALESCE(SUM(records), 0) FROM datafile"))
    for name, sql in VIEWS:
        t = [timed_query(dest, sql) for _ in range(repeats)]
        shown = "more than %d s" % VIEW_LIMIT_S if None in t else "%.1f / %.1f / %.1f ms (min / median / max of %d)" % (
            1000 * min(t), 1000 * statistics.median(t), 1000 * max(t), repeats)
        print("  %9d records in the database: %-22s %s" % (total, name, shown), flush=True)
    station, records = query(dest, "SELECT station, SUM(records) FROM datafile GROUP BY station "
                                   "ORDER BY SUM(records) DESC LIMIT 1")[0]
    start = time.monotonic()
    out = subprocess.run([report, "--quiet", "--from", dest, "--station", station], capture_output=True, text=True)
    print("  %9d records in the database: m2-report --from the station of the most, %s records: %.1f s%s"
          % (total, records, time.monotonic() - start,
             "" if out.returncode == 0 else " (status %d: %s)" % (out.returncode, out.stderr.strip()[:200])),
          flush=True)
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--report")
    ap.add_argument("--lot")
    ap.add_argument("--files", default="1000,100000,1000000")
    ap.add_argument("--views", default="1000000,10000000")
    ap.add_argument("--db", default="sqlite,postgres")
    ap.add_argument("--appends", type=int, default=200)
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    report, lot = a.report, a.lot
    if not report:
        build = os.path.join(TOP, "build-bench")
        subprocess.run(["cmake", "-S", TOP, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DM2_BUILD_REPORT=ON"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "m2-report", "m2-report-lot", "-j6"], check=True,
                       stdout=subprocess.DEVNULL)
        report, lot = os.path.join(build, "m2-report"), os.path.join(build, "m2-report-lot")
    top_work = tempfile.mkdtemp(prefix="m2-line-db-bench-")
    cluster = None
    try:
        for db in a.db.split(","):
            if db == "postgres":
                cluster = Cluster(os.path.join(top_work, "pg"))
                if cluster.skip:
                    print("postgres: skipped: " + cluster.skip)
                    continue
                dest = cluster.database("line")
            else:
                dest = os.path.join(top_work, "line.sqlite")
            print(db + ":", flush=True)
            work = os.path.join(top_work, db)
            os.makedirs(work)
            for size in (int(s) for s in a.files.split(",") if s):
                appends(report, lot, dest, work, size, a.appends)
            have = file_records(dest, "") if a.files else 0
            for size in (int(s) for s in a.views.split(",") if s):
                have = views(report, lot, dest, work, size, have, a.repeats)
            if cluster:
                cluster.close()
                cluster = None
            else:
                os.remove(dest)
    finally:
        if cluster:
            cluster.close()
        subprocess.run(["rm", "-rf", top_work])


if __name__ == "__main__":
    main()
