"""A real Prometheus server (Debian's package, with a configuration of the
test's own) scrapes the dashboard's /metrics: the target is healthy, so the
text parses, and the query API gives back each station's figures as the
database holds them. Without Prometheus the test is skipped (status 77),
except in CI, where it must run.
    prometheus_test.py M2_REPORT M2_REPORT_LOT WORKDIR"""
import json
import os
import shutil
import subprocess
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_util import Server, free_port  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "follow", "tests"))
from line_db import check, wait_until  # noqa: E402

REPORT, LOT, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
# Station and the records of its lot.
LINE = [("st-1", 120), ("st \"2\"", 75)]


def main():
    prometheus = shutil.which("prometheus")
    if not prometheus:
        if os.environ.get("CI") == "true":
            raise AssertionError("Prometheus is not installed (scripts/deps.sh installs it when CI=true)")
        print("SKIP: Prometheus is not installed (package prometheus)")
        sys.exit(77)
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    db = os.path.join(WORK, "line.db")
    for n, (name, records) in enumerate(LINE):
        lot = os.path.join(WORK, "lot%d.dat" % n)
        subprocess.run([LOT, lot, str(records), str(n + 3)], check=True)
        subprocess.run([REPORT, "--quiet", "--db", db, "--station", name, lot], check=True, stdout=subprocess.DEVNULL)

    server = Server(REPORT, db, os.path.join(WORK, "serve.log"))
    port = free_port()
    with open(os.path.join(WORK, "prometheus.yml"), "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: m2-line\n    static_configs:\n"
                "      - targets: ['127.0.0.1:%d']\n" % server.port)
    log = open(os.path.join(WORK, "prometheus.log"), "wb")
    prom = subprocess.Popen([prometheus, "--config.file=" + os.path.join(WORK, "prometheus.yml"),
                             "--storage.tsdb.path=" + os.path.join(WORK, "tsdb"),
                             "--web.listen-address=127.0.0.1:%d" % port], stdout=log, stderr=subprocess.STDOUT)

    def api(path, **query):
        url = "http://127.0.0.1:%d/api/v1/%s?%s" % (port, path, urllib.parse.urlencode(query))
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return json.load(r)["data"]
        except OSError:
            return None

    try:
        def healthy():
            targets = api("targets")
            active = targets and targets["activeTargets"]
            if active and active[0]["health"] == "down":
                raise AssertionError("Prometheus cannot scrape /metrics: " + active[0]["lastError"])
            return active and active[0]["health"] == "up"
        wait_until("Prometheus to scrape the dashboard", healthy, timeout=60)

        def figures(metric):
            data = api("query", query=metric)
            return {r["metric"]["station"]: float(r["value"][1]) for r in data["result"]} if data else {}
        records = wait_until("the records per station", lambda: figures("m2_line_records_imported_total") or None, 30)
        check(records == {name: float(n) for name, n in LINE}, "records per station in Prometheus: %r" % records)
        devices = figures("m2_line_devices_tested_total")
        line = json.loads(server.get("/api/line")[2])
        want = {s["name"]: float(s["devices_ever"]) for s in line["stations"]}
        check(devices == want and all(v > 0 for v in devices.values()), "devices %r, the dashboard says %r" % (devices, want))
        fpy = figures("m2_line_first_pass_yield_last_hour_ratio")
        want = {s["name"]: s["window"]["first_pass_ok"] / s["window"]["devices"] for s in line["stations"]}
        check(fpy.keys() == want.keys() and all(abs(fpy[k] - want[k]) < 1e-9 for k in want),
              "first-pass yield %r, the dashboard says %r" % (fpy, want))
        for metric in ("m2_line_open_alarms", "m2_line_seconds_since_last_record"):
            check(set(figures(metric)) == {name for name, _ in LINE}, "%s lacks a station" % metric)
        # Each scrape is a request, counted in the next.
        wait_until("a count of the requests served", lambda: any(
            float(r["value"][1]) > 0 for r in api("query", query="m2_serve_requests_total")["result"]), 30)
    finally:
        prom.terminate()
        prom.wait(timeout=30)
        log.close()
        check(server.stop() == 0, "the server did not end cleanly")
    print("Prometheus scraped /metrics: records, devices, first-pass yield per station as the dashboard gives them")


main()
