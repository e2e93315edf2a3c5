"""Figures for m2-report --follow into a PostgreSQL server of its own: the
catch-up speed over a file of 1,000,000 records written while the follower
was down, and the time from a record's write to its import while following
(records appended one at a time as the station does, 20 per second), and
the time and the follower's CPU time per record appended to the end of the
large file.
Builds an optimised m2-report in build-bench/ first.
    benchmarks/report/follow_bench.py [RECORDS]"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "report", "follow", "tests"))
from bench_build import optimised_report  # noqa: E402
from line_db import Cluster, Follower, header, query, record, scalar, wait_until  # noqa: E402


def main():
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    report, lot = optimised_report()
    work = tempfile.mkdtemp(prefix="m2-follow-bench-")
    cluster = Cluster(os.path.join(work, "pg"))
    try:
        if cluster.skip:
            sys.exit(cluster.skip)
        dest = cluster.database("line")
        data = os.path.join(work, "data")
        os.makedirs(data)
        big = os.path.join(data, "BIG.dat")
        subprocess.run([lot, big, str(records), "7"], check=True)
        start = time.monotonic()
        f = Follower(report, [data], dest, "bench", os.path.join(work, "follow.log"))

        def imported():
            try:
                return int(scalar(dest, "SELECT COALESCE(SUM(records), 0) FROM datafile")) == records
            except AssertionError:
                return False

        wait_until("the catch-up", imported, timeout=3600)
        secs = time.monotonic() - start
        print("catch-up: %d records (%.1f MB) in %.2f s: %.0f records/s"
              % (records, os.path.getsize(big) / 1e6, secs, records / secs))

        line = os.path.join(data, "LIVE.dat")
        with open(line, "wb") as out:
            out.write(header("LIVE"))
        writes = []
        for n in range(1, 201):
            with open(line, "ab") as out:
                out.write(record(n))
            writes.append(os.stat(line).st_mtime_ns / 1e9)
            time.sleep(0.05)
        wait_until("the live records", lambda: int(scalar(dest, "SELECT COUNT(*) FROM record r JOIN datafile d "
                                                               "ON d.id = r.file_id WHERE d.path LIKE '%LIVE.dat'")) == 200)
        at = query(dest, "SELECT EXTRACT(EPOCH FROM r.imported_at) FROM record r JOIN datafile d ON d.id = r.file_id "
                         "WHERE d.path LIKE '%LIVE.dat' ORDER BY r.seq")
        late = [float(t[0]) - w for t, w in zip(at, writes)]
        print("write to import over %d records: median %.1f ms, worst %.1f ms"
              % (len(late), 1000 * statistics.median(late), 1000 * max(late)))

        def cpu_seconds():
            with open("/proc/%d/stat" % f.proc.pid) as st:
                fields = st.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        big_records = "SELECT records FROM datafile WHERE path LIKE '%BIG.dat'"
        have, cpu, seen = int(scalar(dest, big_records)), cpu_seconds(), []
        for n in range(1, 21):
            with open(big, "ab") as out:
                out.write(record(n))
            start = time.monotonic()
            wait_until("a record at the end of BIG.dat", lambda: int(scalar(dest, big_records)) == have + n, timeout=60)
            seen.append(time.monotonic() - start)
        print("a record appended to the %d-record file: in the database after median %.0f ms, worst %.0f ms "
              "(polled); follower CPU %.0f ms per record"
              % (records, 1000 * statistics.median(seen), 1000 * max(seen), 1000 * (cpu_seconds() - cpu) / len(seen)))
        f.stop()
    finally:
        cluster.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
