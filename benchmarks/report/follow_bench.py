"""Figures for m2-report --follow into a PostgreSQL server of its own: the
catch-up over a file of 1,000,000 records written while the follower was
down (min / median / max of a few runs, each into a database of its own),
beside a psql \\copy of the same rows (dumped from the caught-up database)
into the same tables, indexes and constraints made anew, with the ratio of
the medians; then the time from a record's write to its import while
following (records appended one at a time as the station does, 20 per
second), and the time (until the follower tells it is in the database) and the
follower's CPU time per record appended to the end of the large file.
Builds an optimised m2-report in build-bench/ first.
    benchmarks/report/follow_bench.py [RECORDS [RUNS]]"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "report", "follow", "tests"))
from bench_build import optimised_report  # noqa: E402
from line_db import Cluster, Follower, check, header, query, record, scalar, wait_until  # noqa: E402


# The tables an import fills, in an order their foreign keys take.
TABLES = ["datafile", "import_station", "run", "run_limit", "device", "record", "measurement", "yield_hour",
          "item_failure", "latest_record", "chart_item", "item_point", "item_alarm"]


def spread(times):
    return "min %.2f s, median %.2f s, max %.2f s" % (min(times), statistics.median(times), max(times))


def main():
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    report, lot = optimised_report()
    work = tempfile.mkdtemp(prefix="m2-follow-bench-")
    cluster = Cluster(os.path.join(work, "pg"))
    try:
        if cluster.skip:
            sys.exit(cluster.skip)
        data = os.path.join(work, "data")
        os.makedirs(data)
        big = os.path.join(data, "BIG.dat")
        subprocess.run([lot, big, str(records), "7"], check=True)
        catch_ups = []
        for run in range(runs):
            dest = cluster.database("line%d" % run)
            log = os.path.join(work, "follow%d.log" % run)
            start = time.monotonic()
            f = Follower(report, [data], dest, "bench", log)
            wait_until("the catch-up", lambda: "imported as file" in f.text(), timeout=3600, every=0.005)
            catch_ups.append(time.monotonic() - start)
            check(int(scalar(dest, "SELECT SUM(records) FROM datafile")) == records, "the catch-up took every record")
            if run + 1 < runs:
                f.stop()
        print("catch-up: %d records (%.1f MB), %s: %.0f records/s at the median"
              % (records, os.path.getsize(big) / 1e6, spread(catch_ups), records / statistics.median(catch_ups)))

        # The same rows, as psql's \copy writes them, into the tables made anew.
        dump = os.path.join(work, "dump")
        os.makedirs(dump)
        script = os.path.join(work, "copy.sql")
        with open(script, "w") as out:
            out.write("BEGIN;\n")
            for t in TABLES:
                rows = os.path.join(dump, t + ".txt")
                query(dest, "\\copy %s TO '%s'" % (t, rows))
                out.write("\\copy %s FROM '%s'\n" % (t, rows))
            out.write("COMMIT;\n")
        copies = []
        for run in range(runs):
            into = cluster.database("copy%d" % run)
            subprocess.run([report, "--init-db", into], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            start = time.monotonic()
            subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", into, "-f", script], check=True)
            copies.append(time.monotonic() - start)
        print("\\copy of the same rows into the same tables and indexes: %s; catch-up / \\copy (medians): %.2f"
              % (spread(copies), statistics.median(catch_ups) / statistics.median(copies)))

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

        # Each appended record is in the database when the follower says so
        # (after its commit); its log is watched every half millisecond.
        def added():
            return f.text().count("BIG.dat: 1 new records added to file ")

        cpu, seen = cpu_seconds(), []
        for n in range(1, 41):
            told = added()
            with open(big, "ab") as out:
                out.write(record(n))
            start = time.monotonic()
            wait_until("a record at the end of BIG.dat", lambda: added() > told, timeout=60, every=0.0005)
            seen.append(time.monotonic() - start)
            time.sleep(0.05)
        print("a record appended to the %d-record file: in the database after min %.1f ms, median %.1f ms, max %.1f ms; "
              "follower CPU %.1f ms per record"
              % (records, 1000 * min(seen), 1000 * statistics.median(seen), 1000 * max(seen),
                 1000 * (cpu_seconds() - cpu) / len(seen)))
        f.stop()
    finally:
        cluster.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
