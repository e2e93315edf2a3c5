"""The dashboard as a web server, on an SQLite line database: names from the
data files (stations, item descriptions, paths) with markup, quotes and bytes
that are no UTF-8 reach the pages, the JSON and the metrics as text; every
answer carries the content security policy; only GET and HEAD are served,
with clear 400, 404, 405 and 503 answers; an import shows on an open event
stream; a database that cannot be read gives 503 with the time the figures
are stale since, and recovers; 1,000 slow clients, some that send their
request a byte at a time and some that never read their event stream, do
not stop the page for a normal client. A station's page charts its newest
500 records, also of a file imported at once; a point that breaks a run
rule among an item's latest 25 is an open alarm, and is no longer one
when 25 newer points follow it.
    serve_test.py M2_REPORT WORKDIR"""
import gzip
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_util import Events, Server  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "follow", "tests"))
from line_db import HEADER, check, wait_until  # noqa: E402

REPORT, WORK = (os.path.abspath(a) for a in sys.argv[1:3])
# Station names as the command line gives them, and as the pages must show them.
STATIONS = [
    (b"<script>alert(1)</script>", "<script>alert(1)</script>"),
    (b"q\"uo'te&amp;", "q\"uo'te&amp;"),
    (b"bad\xff\xfeutf8", "bad\ufffd\ufffdutf8"),
]
ITEM_RAW, ITEM_SHOWN = b"<i>\"Sig\xff", "<i>\"Sig\ufffd"


def record(dnum, ok=True):
    """A record whose values spread, so that every item has control charts."""
    wobble = ((dnum * 7919) % 13 - 6) / 100.0
    values = [24.7 + wobble / 10, (3.85 if ok else 4.62) + wobble, 8.2 + wobble, 2.75 + wobble / 10,
              440.125 + wobble * 10, 31.4 + wobble * 5]
    return ("\r\n d=%6d " % dnum + "".join(" %7.3f " % v for v in values) + ("    OK" if ok else "    NG")).encode()


def record_values(dnum, item3):
    """A passing record whose items stay put, but item 3 as given."""
    values = [24.7, 3.85, item3, 2.75, 440.125, 31.4]
    return ("\r\n d=%6d " % dnum + "".join(" %7.3f " % v for v in values) + "    OK").encode()


def data_file(path, records):
    text = HEADER.format(name="LINE").encode().replace(b"Signal      ", ITEM_RAW + b" " * (12 - len(ITEM_RAW)))
    with open(path, "wb") as f:
        f.write(text.rstrip(b"\r\n") + b"\r\n\r\n" + b"".join(records))


def import_file(db, station, path):
    subprocess.run([REPORT.encode(), b"--quiet", b"--db", db.encode(), b"--station", station, path.encode()],
                   check=True, stdout=subprocess.DEVNULL)


def utf8(body, what):
    try:
        return body.decode("utf-8")
    except UnicodeDecodeError as e:
        raise AssertionError("%s is not UTF-8: %s" % (what, e))


def check_markup(html, what):
    """No markup of a data file's names survives; their escaped text does."""
    for raw in ("<script>alert", "<i>", "<b>\"x", "q\"uo'te&amp;<"):
        check(raw not in html, "%s holds %r unescaped" % (what, raw))
    if not what.startswith("the line"):
        check("&lt;i&gt;&quot;Sig\ufffd" in html, "%s lacks the escaped item name" % what)
        check("&lt;b&gt;&quot;x" in html, "%s lacks the escaped path" % what)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    db = os.path.join(WORK, "line.db")
    for n, (raw, _) in enumerate(STATIONS):
        folder = os.path.join(WORK, "st%d<b>\"x" % n)
        os.makedirs(folder)
        data_file(os.path.join(folder, "LINE.dat"), [record(d, ok=d % 4 != 0) for d in range(1, 41)])
        import_file(db, raw, os.path.join(folder, "LINE.dat"))

    server = Server(REPORT, db, os.path.join(WORK, "serve.log"))
    try:
        # Every answer, also an error, carries the policy: nothing from elsewhere, no inline script.
        for path in ("/", "/api/line", "/metrics", "/nowhere", "/line.js"):
            status, headers, _ = server.get(path)
            csp = headers.get("Content-Security-Policy", "")
            check("default-src 'none'" in csp and "script-src 'self'" in csp and "unsafe" not in csp,
                  "%s: Content-Security-Policy %r" % (path, csp))
            check(headers.get("X-Content-Type-Options") == "nosniff", "%s: no nosniff" % path)

        status, headers, body = server.get("/")
        check(status == 200, "/ answered %d" % status)
        html = utf8(body, "the line page")
        check_markup(html, "the line page")
        check("&lt;script&gt;alert(1)&lt;/script&gt;" in html and "q&quot;uo'te&amp;amp;" in html,
              "the line page does not show the station names as text")
        check("<script src=\"/line.js\" defer></script>" in html and html.count("<script") == 1,
              "the page holds script other than its own /line.js")

        status, _, body = server.get("/api/line")
        line = json.loads(utf8(body, "/api/line"))
        names = [s["name"] for s in line["stations"]]
        check(sorted(names) == sorted(shown for _, shown in STATIONS), "stations in /api/line: %r" % names)
        check(all(s["window"]["devices"] == 40 and s["records"] == 40 for s in line["stations"]),
              "station figures: %r" % [(s["window"], s["records"]) for s in line["stations"]])
        check(line["line"]["devices"] == 120 and line["line"]["first_pass_yield"] == 75.0, "line figures: %r" % line["line"])
        # The figures are those of m2-report --json on the same files.
        by_name = {s["name"]: s for s in line["stations"]}
        for n, (raw, shown) in enumerate(STATIONS):
            j = json.loads(subprocess.run([REPORT, "--json", os.path.join(WORK, "st%d<b>\"x" % n, "LINE.dat")],
                                          capture_output=True, check=True).stdout)["total"]
            w = by_name[shown]["window"]
            check((w["devices"], w["first_pass_ok"], w["final_ok"], w["retested"]) ==
                  (j["devices"], j["first_ok"], j["final_ok"], j["retested"]) and
                  w["first_pass_yield"] == j["first_pass_yield_percent"],
                  "station %r: the dashboard's %r, --json's %r" % (shown, w, j))
        # The Pareto of the window is read on its own, and announced.
        line = wait_until("the Pareto read", lambda: (lambda d: d["pareto_as_of"] and d)(
            json.loads(server.get("/api/line")[2])), 10)
        check([p["item"] for p in line["pareto"]] == [2] and line["pareto"][0]["failed_tests"] == 30,
              "Pareto: %r" % line["pareto"])

        # Windows: a range of local times around now holds the devices, one a
        # day back none; a range backwards, or of no time, is refused.
        def local(t):
            return time.strftime("%Y-%m-%dT%H:%M", time.localtime(t))
        now = time.time()
        for query, devices in (("window=range&from=%s&to=%s" % (local(now - 7200), local(now + 3600)), 120),
                               ("window=range&from=%s&to=%s" % (local(now - 86400 * 2), local(now - 86400)), 0),
                               ("window=week", 120), ("window=today", 120 if local(now)[:10] == local(now - 60)[:10] else None)):
            d = json.loads(server.get("/api/line?" + query)[2])
            check(devices is None or d["line"]["devices"] == devices, "%s: %d devices, not %s" % (query, d["line"]["devices"], devices))
        for query in ("window=range&from=%s&to=%s" % (local(now), local(now - 3600)), "window=range&from=x&to=y",
                      "window=range&from=%s" % local(now), "window=range&from=%s&to=%s" % (local(now - 40 * 86400), local(now))):
            status, _, body = server.get("/api/line?" + query)
            check(status == 400 and "range" in json.loads(body)["error"], "%s answered %d" % (query, status))
        d = json.loads(server.get("/api/line?window=previous-shift")[2])
        check(d["window"]["label"].startswith("previous shift, ") and d["window"]["until"] <= d["now"],
              "the previous shift: %r" % d["window"])

        # The tiles follow the targets of the environment (serve.conf): the
        # stations' first-pass yield is 75 %.
        quiet = {"M2_ALARMS_AMBER": "1000", "M2_ALARMS_RED": "1000"}
        for targets, colour in (({"M2_FIRST_PASS_TARGET": "70", "M2_FIRST_PASS_RED": "60"}, "green"),
                                ({"M2_FIRST_PASS_TARGET": "80", "M2_FIRST_PASS_RED": "60"}, "amber"),
                                ({"M2_FIRST_PASS_TARGET": "80", "M2_FIRST_PASS_RED": "76"}, "red")):
            other = Server(REPORT, db, os.path.join(WORK, "serve-targets.log"), env=dict(quiet, **targets))
            try:
                d = json.loads(other.get("/api/line")[2])
                tiles = [s["tile"] for s in d["stations"]]
                check(all(t["colour"] == colour for t in tiles), "with %r the tiles are %r" % (targets, tiles))
                check(colour == "green" or all("first-pass yield 75.0 %" in t["reasons"][0] for t in tiles),
                      "the reasons: %r" % tiles)
                page = other.get("/")[2].decode()
                check(page.count('class="tile %s"' % colour) == 3, "the page's tiles are not %s" % colour)
                check(d["targets"]["first_pass_yield"] == float(targets["M2_FIRST_PASS_TARGET"]), "targets %r" % d["targets"])
            finally:
                check(other.stop() == 0, "the server with targets did not end cleanly")
        # The shifts start where M2_SHIFTS says: one began this hour.
        start = time.strftime("%H:00", time.localtime(now))
        # The other shift starts half a day away, whatever the time now.
        later = time.strftime("%H:17", time.localtime(now + 12 * 3600))
        other = Server(REPORT, db, os.path.join(WORK, "serve-shifts.log"),
                       env={"M2_SHIFTS": " ".join(sorted([start, later]))})
        try:
            d = json.loads(other.get("/api/line?window=shift")[2])
            since = time.strftime("%Y-%m-%dT%H:00:00Z", time.gmtime(now))
            check(d["window"]["since"] == since and start in d["window"]["label"], "the shift: %r" % d["window"])
        finally:
            check(other.stop() == 0, "the server with shifts did not end cleanly")
        for key, value in (("M2_SHIFTS", "25:00"), ("M2_SHIFTS", "6"), ("M2_FIRST_PASS_TARGET", "high"),
                           ("M2_FIRST_PASS_RED", "99"), ("M2_IDLE_RED", "-1"), ("M2_ALARMS_RED", "0")):
            r = subprocess.run([REPORT, "--serve", "--db", db, "--listen", "127.0.0.1:0"], capture_output=True,
                               text=True, timeout=20, env=dict(os.environ, **{key: value}))
            check(r.returncode == 2 and key in r.stderr, "%s=%s: status %d, %r" % (key, value, r.returncode, r.stderr))

        for n, (raw, shown) in enumerate(STATIONS):
            # The database keeps names as UTF-8, each stray byte as U+FFFD.
            quoted = urllib.parse.quote(shown.encode(), safe="")
            check(any(s["href"] == "/station/" + quoted for s in line["stations"]), "no link to /station/" + quoted)
            status, _, body = server.get("/station/" + quoted)
            check(status == 200, "/station/%s answered %d" % (quoted, status))
            page = utf8(body, "the page of station %r" % shown)
            check_markup(page, "the page of station %r" % shown)
            check(page.count("<svg class=\"ichart\"") == 6 and page.count("<svg class=\"mrchart\"") == 6,
                  "station %r: not an I and an MR chart per item" % shown)
            # Each point of an individuals chart names its value, device, file and line, and time.
            tips = re.findall(r'<circle [^>]*class="pt[^"]*"><title>([^<]*)</title></circle>', page)
            check(len(tips) == 6 * 40 and re.fullmatch(r"24\.7\d* V, d=1, LINE\.dat line \d+, 20\d\d-\d\d-\d\d "
                                                          r"\d\d:\d\d:\d\d \S+", tips[0]),
                  "station %r: %d point tooltips, the first %r" % (shown, len(tips), tips[:1]))
            status, _, body = server.get("/api/station/" + quoted)
            st = json.loads(utf8(body, "/api/station"))
            check(st["station"]["name"] == shown, "station name %r, not %r" % (st["station"]["name"], shown))
            check(st["items"][5]["description"] == ITEM_SHOWN, "item 6 is %r" % st["items"][5]["description"])
            check(st["records_summarised"] == 40 and len(st["latest"]) == 20, "station %r: %d records, %d latest" %
                  (shown, st["records_summarised"], len(st["latest"])))
            # Its items' figures are those of --json on its file.
            j = json.loads(subprocess.run([REPORT, "--json", os.path.join(WORK, "st%d<b>\"x" % n, "LINE.dat")],
                                          capture_output=True, check=True).stdout)["total"]["items"]
            keys = ("values", "outside", "mean", "stdev", "s_within", "cp", "cpk", "pp", "ppk")
            check([[i[k] for k in keys] for i in st["items"]] == [[i[k] for k in keys] for i in j],
                  "station %r: items %r, --json's %r" % (shown, st["items"][:1], j[:1]))
            check("<script" not in st["items"][0]["charts"] and st["items"][0]["charts"].startswith("<svg"),
                  "the charts in the JSON are not plain SVG")

        status, headers, body = server.get("/metrics")
        metrics = utf8(body, "/metrics")
        check(headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"), "metrics type")
        for want in ('m2_line_records_imported_total{station="<script>alert(1)</script>"} 40',
                     'm2_line_records_imported_total{station="q\\"uo\'te&amp;"} 40',
                     'm2_line_records_imported_total{station="bad\ufffd\ufffdutf8"} 40',
                     'm2_line_open_alarms{station="bad\ufffd\ufffdutf8"}', "m2_line_database_up 1"):
            check(want in metrics, "no %r in the metrics:\n%s" % (want, metrics))

        # Errors say what went wrong.
        cases = [("/", "POST", 405), ("/api/line", "PUT", 405), ("/", "DELETE", 405), ("/nowhere", "GET", 404),
                 ("/station/nobody", "GET", 404), ("/api/station/nobody", "GET", 404), ("/?window=year", "GET", 400),
                 ("/api/line?window=%3Cb%3E", "GET", 400),
                 ("/station/bad%FF%FEutf8", "GET", 404), ("/station/%3Cb%3E", "GET", 404)]
        for path, method, want in cases:
            status, headers, body = server.get(path, method)
            check(status == want, "%s %s answered %d, not %d" % (method, path, status, want))
            if want == 405:
                check(headers.get("Allow") == "GET, HEAD", "405 without Allow: GET, HEAD")
            if path.startswith("/api/"):
                check("error" in json.loads(body), "%s: no error in the JSON" % path)
            check(b"<b>" not in body, "%s echoes its input" % path)
        # A NUL byte ends no name early: refused, wherever it stands.
        for path in ("/station/%s%%00garbage" % urllib.parse.quote(STATIONS[0][1].encode(), safe=""),
                     "/api/line?window=hour%00x", "/%00"):
            status, _, body = server.get(path)
            check(status == 400 and b"NUL" in body, "%s answered %d: %r" % (path, status, body[:80]))
        # Compressed for a client that takes gzip, pages and assets alike: the same bytes.
        for path in ("/", "/api/line", "/line.js", "/line.css", "/station/" + urllib.parse.quote(STATIONS[0][1].encode(), safe="")):
            status, headers, plain = server.get(path)
            gz_status, gz_headers, packed = server.get(path, headers={"Accept-Encoding": "gzip, deflate"})
            check(gz_headers.get("Content-Encoding") == "gzip" and gz_headers.get("Vary") == "Accept-Encoding",
                  "%s not gzipped: %r" % (path, dict(gz_headers)))
            check(headers.get("Content-Encoding") is None, "%s gzipped unasked" % path)
            unpacked = gzip.decompress(packed)
            # (A change between the two requests redraws the page: compared when none came.)
            if path.startswith("/line") or unpacked == plain:
                check(unpacked == plain and len(packed) < len(plain) / 2, "%s: %d bytes gzipped of %d" % (path, len(packed), len(plain)))
        # The wall screen: its mode on the page, kept by every link it gives.
        wall = server.get("/?window=hour&wall=1")[2].decode()
        links = re.findall(r'<a (?:class="[^"]*" )?href="([^"]*)"', wall)
        check('<body data-page="line" class="wall">' in wall, "no wall screen at ?wall=1")
        # (All but the one back to the desk view.)
        check("/?window=hour" in links and all("wall=1" in l for l in links if l != "/?window=hour"),
              "links of the wall screen: %r" % links)
        check('<meta name="viewport" content="width=device-width, initial-scale=1">' in wall, "no viewport")
        # The icon browsers ask for on every load.
        status, headers, body = server.get("/favicon.ico")
        check(status == 200 and headers.get("Content-Type") == "image/svg+xml" and body.startswith(b"<svg"),
              "/favicon.ico answered %d %s" % (status, headers.get("Content-Type")))
        status, headers, body = server.get("/", "HEAD")
        check(status == 200 and body == b"" and headers.get("Content-Type", "").startswith("text/html"), "HEAD /")
        # A request larger than the server takes is refused, and the server goes on.
        status, _, _ = server.get("/", headers={"X-Big": "x" * 40000})
        check(400 <= status < 500, "a 40 kB header answered %d" % status)
        check(server.get("/")[0] == 200, "the server stopped answering after a large request")

        # An import shows on an open stream, which the page follows.
        ev = Events(server.port)
        check(ev.next(10) is not None, "no first event on /events")
        data_file(os.path.join(WORK, "st0<b>\"x", "LINE.dat"), [record(d, ok=d % 4 != 0) for d in range(1, 46)])
        import_file(db, STATIONS[0][0], os.path.join(WORK, "st0<b>\"x", "LINE.dat"))
        # (The alarms, read on their own, may be announced first.)
        wait_until("the import on /api/line after an event", lambda: ev.next(10) is not None and sum(
            s["records"] for s in json.loads(server.get("/api/line")[2])["stations"]) == 125, 20)
        ev.close()

        # 1,000 slow clients from 20 addresses (each within its share of
        # connections): half send their request a byte at a time, half open
        # event streams and never read them. A normal client is answered.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        slow = []
        for i in range(1000):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10,
                                         source_address=("127.0.1.%d" % (1 + i % 20), 0))
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " if i % 2 else
                      b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
            slow.append(s)
        for _ in range(3):
            for i, s in enumerate(slow):
                if i % 2:
                    try:
                        s.sendall(b"z")
                    except OSError:
                        pass  # closed at the deadline of a whole request, which a slow machine may reach
            status, _, body = server.get("/api/line", timeout=10)
            check(status == 200 and json.loads(body)["stations"], "a normal client was not answered beside 1,000 slow ones")
            time.sleep(0.5)
        status, _, body = server.get("/metrics", timeout=10)
        # (A stream closed by its client is noticed at its next keep-alive.)
        streams = [int(l.split()[1]) for l in body.split(b"\n") if l.startswith(b"m2_serve_event_streams ")]
        check(streams and streams[0] >= 500, "not 500 open event streams: %r" % streams)
        for s in slow:
            s.close()

        # The database cannot be read: 503, and since when the figures are stale.
        os.rename(db, db + ".away")
        time.sleep(0.5)
        status, _, body = server.get("/api/line")
        check(status == 503, "/api/line answered %d with its database gone" % status)
        down = json.loads(body)
        check(down["database"]["state"] == "down" and down["database"]["stale_since"], "503 without the stale time: %r" % down["database"])
        check(len(down["stations"]) == 3, "the stale figures are not in the 503 answer")
        status, _, body = server.get("/")
        check(status == 503 and "stale since" in body.decode(), "the page does not say the figures are stale")
        os.rename(db + ".away", db)
        wait_until("the figures back", lambda: server.get("/api/line")[0] == 200, timeout=10)

        # A file imported at once shares one import time over all its
        # records; its station's page still charts only the newest 500.
        folder = os.path.join(WORK, "long")
        os.makedirs(folder)
        data_file(os.path.join(folder, "LINE.dat"), [record(d) for d in range(1, 701)])
        import_file(db, b"long", os.path.join(folder, "LINE.dat"))
        status, _, body = server.get("/api/station/long")
        st = json.loads(body)
        check(status == 200 and st["records_summarised"] == 500 and st["latest"][0]["dnum"] == 700,
              "the station page of a 700-record file summarised %d records" % st["records_summarised"])
        check(st["items"][0]["values"] == 500, "item 1 has %d values on the station page" % st["items"][0]["values"])

        # A cut and rewrite, in the same second of SQLite's clock as the
        # import before it: the same lines and bytes, other values. The
        # station's page is summarised again, not taken from before.
        folder = os.path.join(WORK, "recut")
        os.makedirs(folder)
        path = os.path.join(folder, "LINE.dat")

        def recut_page(item3_max):
            return wait_until("station recut's page with item 3 up to %.2f" % item3_max, lambda: (
                lambda st: abs(st["items"][2]["max"] - item3_max) < 1e-4 and st)(
                json.loads(server.get("/api/station/recut")[2])), 10)
        data_file(path, [record_values(d, 8.2 + 0.01 * (d % 2)) for d in range(1, 31)])
        import_file(db, b"recut", path)
        recut_page(8.21)
        data_file(path, [record_values(d, (8.2 if d <= 20 else 8.3) + 0.01 * (d % 2)) for d in range(1, 31)])
        import_file(db, b"recut", path)
        check(recut_page(8.31)["records_summarised"] == 30, "station recut's page lost records in the cut")

        # Alarms: a point beyond 3 s among an item's latest 25 is an open
        # alarm, on the line page and its station's page; one further back
        # is not, nor is this one once 25 newer points follow it.
        def spc_records(first, last):
            return [record_values(d, 8.6 if d in (10, 90) else 8.2 + (0.01 if d % 2 else -0.01))
                    for d in range(first, last + 1)]
        folder = os.path.join(WORK, "spc")
        os.makedirs(folder)
        data_file(os.path.join(folder, "LINE.dat"), spc_records(1, 100))
        import_file(db, b"spc", os.path.join(folder, "LINE.dat"))

        def spc_alarms():
            line = json.loads(server.get("/api/line")[2])
            return line["alarms_as_of"] and [a for a in line["alarms"] if a["station"] == "spc"]

        def spc_page(records):
            """Station spc's page once it shows that many records; its alarms are read with its charts."""
            return wait_until("station spc's page of %d records" % records, lambda: (lambda st: st["items"][2][
                "values"] == records and st)(json.loads(server.get("/api/station/spc")[2])), 10)
        alarms = wait_until("an alarm of station spc", spc_alarms, 10)
        check(len(alarms) == 1 and alarms[0]["item"] == 3 and alarms[0]["rules"] == ["beyond_3s"] and
              alarms[0]["rule_text"] == "beyond 3 s" and
              alarms[0]["dnum"] == 90 and abs(alarms[0]["value"] - 8.6) < 1e-4 and alarms[0]["at"] and
              alarms[0]["path"].endswith("LINE.dat"), "the alarms of station spc: %r" % alarms)
        st = spc_page(100)
        check(st["alarms"] == alarms and st["station"]["open_alarms"] == 1 and st["items"][2]["points_flagged"] == 2,
              "station spc's page: alarms %r, %d flagged" % (st["alarms"], st["items"][2]["points_flagged"]))
        for records, still_open in ((114, True), (115, False)):
            data_file(os.path.join(folder, "LINE.dat"), spc_records(1, records))
            import_file(db, b"spc", os.path.join(folder, "LINE.dat"))
            st = spc_page(records)
            check((st["alarms"] == alarms) == still_open and (still_open or st["alarms"] == []),
                  "%d points after it, the alarm is %r" % (records - 90, st["alarms"]))
        wait_until("the alarm of station spc closed on the line page", lambda: spc_alarms() == [], 10)

        # A station named ".." links to a page of its own, which a browser
        # would not reach at /station/.. (it resolves the dots away); a
        # station with a file and no record yet is in the metrics as never seen.
        folder = os.path.join(WORK, "dots")
        os.makedirs(folder)
        data_file(os.path.join(folder, "LINE.dat"), [record(1)])
        import_file(db, b"..", os.path.join(folder, "LINE.dat"))
        folder = os.path.join(WORK, "fresh")
        os.makedirs(folder)
        data_file(os.path.join(folder, "LINE.dat"), [])
        import_file(db, b"fresh", os.path.join(folder, "LINE.dat"))

        def stations():
            return {s["name"]: s for s in json.loads(server.get("/api/line")[2])["stations"]}
        wait_until("stations .. and fresh on the line page", lambda: {"..", "fresh"} <= set(stations()), 10)
        href = stations()[".."]["href"]
        check(href == "/station/?name=..", "the link to station .. is %r" % href)
        status, _, body = server.get(href)
        check(status == 200 and "<h1>Station ..</h1>" in body.decode(), "%s answered %d" % (href, status))
        status, _, body = server.get("/api" + href)
        check(status == 200 and json.loads(body)["station"]["name"] == "..", "/api%s answered %d" % (href, status))
        check(stations()["fresh"]["state"] == "never seen", "station fresh is %r" % stations()["fresh"]["state"])
        metrics = server.get("/metrics")[2].decode()
        for want in ('m2_line_records_imported_total{station="fresh"} 0', 'm2_line_devices_tested_total{station="fresh"} 0',
                     'm2_line_open_alarms{station="fresh"} 0', 'm2_line_station_state{station="fresh",state="never seen"} 1',
                     'm2_line_station_state{station="fresh",state="testing"} 0',
                     'm2_line_station_state{station="..",state="never seen"} 0'):
            check(want in metrics, "no %r in the metrics" % want)

        # The database gone, then a file that is none: the pages say what
        # fails now, not what failed first.
        os.rename(db, db + ".away")
        down = wait_until("the database down", lambda: (lambda r: r[0] == 503 and json.loads(r[2]))(
            server.get("/api/line")), 10)["database"]["error"]
        with open(db, "wb") as f:
            f.write(b"not a database" * 100)
        now = wait_until("the new error", lambda: (lambda e: e != down and e)(
            json.loads(server.get("/api/line")[2])["database"]["error"]), 10)
        check("malformed" in now or "not a database" in now, "the error with a file that is no database: %r (first %r)" % (now, down))
        os.remove(db)
        os.rename(db + ".away", db)
        wait_until("the figures back", lambda: server.get("/api/line")[0] == 200, timeout=10)
    finally:
        check(server.stop() == 0, "the server did not end cleanly on SIGTERM: " + open(server.log).read())
    # Started while its database cannot be read: the document has the shape
    # it always has, with nothing in it.
    down = Server(REPORT, os.path.join(WORK, "missing.db"), os.path.join(WORK, "serve-down.log"))
    try:
        status, _, body = down.get("/api/line")
        d = json.loads(body)
        check(status == 503 and set(d) == set(line) and d["database"]["state"] == "down" and d["stations"] == []
              and set(d["line"]) == set(line["line"]) and set(d["window"]) == set(line["window"]),
              "/api/line of a database never read: %d %r" % (status, d))
    finally:
        check(down.stop() == 0, "the server did not end cleanly on SIGTERM: " + open(down.log).read())
    print("served 3 hostile station names as text; 1,000 slow clients beside a normal one; 503 and back")


main()
