"""Figures for m2-report --serve on a PostgreSQL server of its own holding
RECORDS records of STATIONS stations (default 10,000,000 of 20, the
stations' files imported at once first; say how long that took), each
station followed live: the time to read the figures of the line
page from the views (the first request, and a refresh after a change), the
time to answer the line page and /api/line from the figures read, the
same for a station's page (its newest 500 records summarised), the
server's CPU time with 100 event streams open for 60 s while nothing is
written (its refreshes every 30 s included); then, while every station but
the first writes a record every CYCLE seconds (default 5), the station
page's first read (min/median/max over the stations not read yet)
and the requests a second it is answered repeated, beside a static file of
the same server (8 clients that keep their connections, min/median/max of
3 rounds), the time from a record's write at the first station, through its
follower, to /api/line giving it after the
event announcing it, min/median/max over 20 records, and with 50 clients
that each hold the line page open (an event stream, the page fetched again
at each event) the time from the write to each client's page showing it,
min/median/99th percentile/max.
Builds an optimised m2-report in build-bench/ first.
    benchmarks/report/serve_bench.py [RECORDS [STATIONS [CYCLE]]]"""
import gzip
import http.client
import json
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "report", "follow", "tests"))
sys.path.insert(0, os.path.join(TOP, "report", "serve", "tests"))
from bench_build import optimised_report  # noqa: E402
from line_db import Cluster, Follower, header, query, record, wait_until  # noqa: E402
from serve_util import Events, Server  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as st:
        fields = st.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(server, path, n=50):
    times = []
    for _ in range(n):
        start = time.monotonic()
        status, _, _ = server.get(path)
        times.append(time.monotonic() - start)
        assert status == 200, "%s: %d" % (path, status)
    times.sort()
    return "median %.1f ms, 95th percentile %.1f ms" % (1000 * statistics.median(times), 1000 * times[int(0.95 * n) - 1])


def spread(values, scale=1000, unit="ms", p99=False):
    """min/median/max (and the 99th percentile) of values, scaled."""
    v = sorted(values)
    parts = ["min %.1f" % (scale * v[0]), "median %.1f" % (scale * statistics.median(v))]
    if p99:
        parts.append("99th percentile %.1f" % (scale * v[int(0.99 * len(v)) - 1]))
    return ", ".join(parts + ["max %.1f %s" % (scale * v[-1], unit)])


def hammer(port, path, seconds, out):
    """Requests on one kept connection for that long; the count to out."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    n, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        conn.request("GET", path, headers={"Accept-Encoding": "gzip"})
        r = conn.getresponse()
        r.read()
        assert r.status == 200, "%s: %d" % (path, r.status)
        n += 1
    out.put(n)


def rate(server, path, clients=8, seconds=5):
    """Requests a second, clients processes each on a connection of its own."""
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=hammer, args=(server.port, path, seconds, out)) for _ in range(clients)]
    for p in procs:
        p.start()
    total = sum(out.get() for _ in procs)
    for p in procs:
        p.join()
    return total / seconds


class LiveStations(threading.Thread):
    """The other stations at work: each appends a record to its live file
    every cycle seconds, one station after another."""

    def __init__(self, paths, cycle):
        super().__init__(daemon=True)
        self.paths, self.cycle, self.stop, self.written = paths, cycle, False, 0

    def run(self):
        dnum = 0
        while not self.stop:
            dnum += 1
            for path in self.paths:
                if self.stop:
                    return
                with open(path, "ab") as out:
                    out.write(record(dnum, ok=dnum % 10 != 0))
                self.written += 1
                time.sleep(self.cycle / len(self.paths))


class PageClient(threading.Thread):
    """A browser holding the line page open: at each event it fetches the
    page again and notes when it first shows the station's device."""

    def __init__(self, server, source):
        super().__init__(daemon=True)
        self.server, self.source, self.ev = server, source, Events(server.port, source)
        self.want, self.seen = None, {}
        self.stop = False
        self.ev.next(60)
        self.start()

    def run(self):
        while not self.stop:
            try:
                if self.ev.next(1) is None or self.want is None:
                    continue
            except AssertionError:
                return  # the stream ended with the server
            want = self.want
            body = self.server.get_from(self.source, "/?window=hour", headers={"Accept-Encoding": "gzip"})[2]
            if want not in self.seen and want.encode() in gzip.decompress(body):
                self.seen[want] = time.time()


def main():
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 10000000
    stations = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    cycle = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    report, lot = optimised_report()
    work = tempfile.mkdtemp(prefix="m2-serve-bench-")
    cluster = Cluster(os.path.join(work, "pg"))
    server = others = None
    followers = []
    try:
        if cluster.skip:
            sys.exit(cluster.skip)
        dest = cluster.database("line")
        # The stations' files, then their imports, all at once: each
        # station's import goes on its own turn.
        paths = [os.path.join(work, "st%02d.dat" % (n + 1)) for n in range(stations)]
        for p in [subprocess.Popen([lot, path, str(records // stations), str(n + 1)]) for n, path in enumerate(paths)]:
            assert p.wait() == 0, "m2-report-lot failed"
        start = time.monotonic()
        imports = [subprocess.Popen([report, "--quiet", "--db", dest, "--station", "st%02d" % (n + 1), path],
                                    stdout=subprocess.DEVNULL) for n, path in enumerate(paths)]
        for p in imports:
            assert p.wait() == 0, "an import failed"
        query(dest, "ANALYZE")
        print("imported %d records of %d stations, all at once, in %.0f s" % (records, stations, time.monotonic() - start))
        for path in paths:
            os.remove(path)

        # Each station's live file, in a folder of its own that its follower watches.
        live_paths = []
        for n in range(stations):
            live = os.path.join(work, "live-st%02d" % (n + 1))
            os.makedirs(live)
            live_paths.append(os.path.join(live, "LIVE.dat"))
            with open(live_paths[-1], "wb") as out:
                out.write(header("LIVE"))
            followers.append(Follower(report, [live], dest, "st%02d" % (n + 1),
                                      os.path.join(work, "follow-st%02d.log" % (n + 1))))
        server = Server(report, dest, os.path.join(work, "serve.log"))
        start = time.monotonic()
        status, _, body = server.get("/api/line", timeout=7200)
        print("the line's figures read for the first request in %.2f s (status %d, %d stations)"
              % (time.monotonic() - start, status, len(json.loads(body)["stations"])))
        server.get("/", timeout=7200)
        ev = Events(server.port)
        ev.next(7200)
        # The first figures ask for the alarms, read on their own.
        wait_until("the first alarms", lambda: json.loads(server.get("/api/line")[2])["alarms_as_of"], timeout=7200)
        print("the open alarms read %.2f s after the first request" % (time.monotonic() - start))
        start = time.monotonic()
        query(dest, "NOTIFY m2_line")
        ev.next(7200)
        print("read again after a change (line page and /api/line): %.2f s" % (time.monotonic() - start))
        print("/api/line answered: " + timed(server, "/api/line"))
        print("line page answered: " + timed(server, "/"))
        start = time.monotonic()
        status, _, body = server.get("/api/station/st02", timeout=7200)
        print("a station's figures and charts read for the first request in %.2f s (%d records summarised)"
              % (time.monotonic() - start, json.loads(body)["records_summarised"]))
        print("station page answered: " + timed(server, "/station/st02"))
        # As many browsers: one address each, as the server keeps 64 connections to one.
        streams = [Events(server.port, "127.0.2.%d" % (1 + n)) for n in range(100)]
        for s in streams:
            s.next(60)
        time.sleep(2)
        cpu, start = cpu_seconds(server.proc.pid), time.monotonic()
        time.sleep(60)
        used = (cpu_seconds(server.proc.pid) - cpu) / (time.monotonic() - start)
        print("100 event streams open, nothing written, 60 s: %.2f %% of a core" % (100 * used))
        for s in streams:
            s.close()

        others = LiveStations(live_paths[1:], cycle)
        others.start()
        print("from here on the other %d stations each write a record every %.0f s" % (stations - 1, cycle))
        first = []
        for n in range(3, stations + 1):
            start = time.monotonic()
            server.get("/station/st%02d" % n, headers={"Accept-Encoding": "gzip"}, timeout=7200)
            first.append(time.monotonic() - start)
        print("station page, first read of %d stations: %s" % (len(first), spread(first)))
        rounds = [(rate(server, "/station/st03"), rate(server, "/line.css")) for _ in range(3)]
        print("repeated, 8 clients, 3 rounds: station page %s; a static file (/line.css) %s"
              % (spread([r[0] for r in rounds], 1, "requests/s"), spread([r[1] for r in rounds], 1, "requests/s")))

        late = []
        path = live_paths[0]
        for n in range(1, 21):
            with open(path, "ab") as out:
                out.write(record(n))
            written = os.stat(path).st_mtime_ns / 1e9

            def shown():
                if ev.next(5) is None:
                    return False
                line = json.loads(server.get("/api/line")[2])
                st = [s for s in line["stations"] if s["name"] == "st01"][0]
                return st["last"] and st["last"]["path"].endswith("LIVE.dat") and st["last"]["dnum"] == n
            wait_until("record %d on /api/line" % n, shown, timeout=7200)
            late.append(time.time() - written)
            time.sleep(0.5)
        print("record written to /api/line giving it over %d records: %s" % (len(late), spread(late)))

        clients = [PageClient(server, "127.0.3.%d" % (1 + n)) for n in range(50)]
        late = []
        for n in range(21, 41):
            want = "last device: d=%d " % n
            for c in clients:
                c.want = want
            with open(path, "ab") as out:
                out.write(record(n))
            written = os.stat(path).st_mtime_ns / 1e9
            wait_until("record %d on 50 pages" % n, lambda: all(want in c.seen for c in clients), timeout=600)
            late += [c.seen[want] - written for c in clients]
            time.sleep(0.5)
        for c in clients:
            c.stop = True
        others.stop = True
        print("the other stations wrote %d records meanwhile" % others.written)
        print("50 clients on /: record written to each open page showing it, over %d: %s"
              % (len(late), spread(late, p99=True)))
        ev.close()
    finally:
        if others:
            others.stop = True
        for stop in [server and server.stop] + [f.stop for f in followers] + [cluster.close]:
            try:
                if stop:
                    stop()
            except Exception as e:  # noqa: BLE001 - the rest is still stopped
                print("while stopping: %s" % e)
        shutil.rmtree(work, ignore_errors=True)


main()
