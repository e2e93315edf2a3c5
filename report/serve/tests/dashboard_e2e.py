"""The dashboard end to end: three stations (the station program on the
virtual clock, each in a terminal of its own) write into their folders, one
follower each imports into a PostgreSQL server of the test's own, and
m2-report --serve reads it as a role that may only SELECT. The line page,
open in headless Chromium, changes its figures with each new record without
a reload; while the database is stopped it says so, and it recovers when
the database is back; while the server is stopped it says that it lost its
connection, and it reconnects. The station page draws its control charts.
Prints the time from a record's write to the page showing it, and leaves a
screenshot of the line page (at SCREENSHOT when given). Without PostgreSQL
or Chromium the test is skipped (status 77), except in CI.
    dashboard_e2e.py M2 M2_REPORT WORKDIR [SCREENSHOT]"""
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from browser import Browser, find  # noqa: E402
from serve_util import Server  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "follow", "tests"))
from line_db import Cluster, Follower, check, query, scalar, wait_until  # noqa: E402

# The stations as the line's own end-to-end test runs them; it takes the
# same first three arguments.
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
from line_e2e import Station  # noqa: E402

M2, REPORT, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
SCREENSHOT = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else os.path.join(WORK, "line.png")
ROUNDS = 9


def skip(why):
    if os.environ.get("CI") == "true":
        raise AssertionError(why)
    print("SKIP: " + why)
    sys.exit(77)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    chromium = find()
    if not chromium:
        skip("Chromium is not installed; scripts/deps.sh installs it")
    cluster = Cluster(os.path.join(WORK, "pg"))
    stations, followers, server, browser = [], [], None, None
    try:
        if cluster.skip:
            skip(cluster.skip)
        dest = cluster.database("line")
        for n in range(3):
            stations.append(Station(n))
            time.sleep(0.01)  # tmux sockets are named by the millisecond
        for st in stations:
            st.start()
            followers.append(Follower(REPORT, [os.path.join(st.run, "data")], dest, st.name,
                                      os.path.join(WORK, st.name + ".log")))
        for st in stations:
            st.press()
        for st in stations:
            st.wait()
        wait_until("the first records in the database", lambda: int(scalar(dest, "SELECT COUNT(*) FROM record")) >= 3, 30)
        # The dashboard reads as the line's role that may only read.
        query(dest, open(os.path.join(HERE, "..", "..", "queries", "line_roles.sql")).read())
        reader = dest.replace("postgres@", "m2_read@")
        server = Server(REPORT, reader, os.path.join(WORK, "serve.log"))
        browser = Browser(chromium, os.path.join(WORK, "profile"), os.path.join(WORK, "chromium.log"))
        browser.open(server.base + "/?window=hour")

        def status():
            return browser.eval("[document.getElementById('status').className, "
                                "document.getElementById('status').textContent]")
        def total():
            return browser.eval("document.getElementById('total').innerText")
        wait_until("the page to go live", lambda: status()[0] == "ok" and status()[1].startswith("Live"), 20)
        browser.eval("window.loadedOnce = 'yes'")

        # Each new record changes the line's figures in place.
        latency = []
        for r in range(ROUNDS):
            st = stations[r % len(stations)]
            before = total()
            st.press()
            st.wait()
            wait_until("the page to show %s's record" % st.name, lambda: total() != before, 10)
            latency.append(time.time() - st.writes[-1])
        check(browser.eval("window.loadedOnce") == "yes", "the page was loaded again")
        devices = int(scalar(dest, "SELECT COUNT(*) FROM device"))
        check(total().split("\n")[1].split("\t")[0] == str(devices),
              "the page shows %r, the database %d devices" % (total(), devices))

        # The database stopped and started again.
        cluster.stop()
        wait_until("the page to say the database is down",
                   lambda: status()[0] == "down" and "stale since" in status()[1], 20)
        cluster.start()
        wait_until("the page to recover from the restart", lambda: status()[0] == "ok", 20)
        before = total()
        stations[0].press()
        stations[0].wait()
        wait_until("a record after the restart on the page", lambda: total() != before, 15)

        # The server stopped and started again on the same port.
        port = server.port
        check(server.stop() == 0, "the server did not end cleanly")
        wait_until("the page to say it lost its connection", lambda: status()[0] == "lost", 20)
        server = Server(REPORT, reader, os.path.join(WORK, "serve.log"), port)
        wait_until("the page to reconnect", lambda: status()[0] == "ok", 20)
        check(browser.eval("window.loadedOnce") == "yes", "the page was loaded again")
        # The alarms, read on their own by the new server, come in live.
        wait_until("the alarms on the page", lambda: browser.eval(
            "document.getElementById('alarms').textContent").startswith("As of"), 20)
        browser.screenshot(SCREENSHOT)
        check(os.path.getsize(SCREENSHOT) > 20000, "the screenshot is only %d bytes" % os.path.getsize(SCREENSHOT))

        # A station's page: its items with control charts, drawn from its JSON.
        browser.open(server.base + "/station/st1")
        wait_until("st1's page with its charts", lambda: browser.eval(
            "document.body && document.body.dataset.redraws >= 1 && document.querySelectorAll('svg.ichart').length") == 6, 20)
        check("Supply Voltage" in browser.eval("document.getElementById('items').innerText"), "no items on st1's page")
        print("record written to page changed: median %.0f ms, worst %.0f ms over %d records"
              % (1000 * statistics.median(latency), 1000 * max(latency), len(latency)))
    finally:
        if browser:
            browser.close()
        if server and server.proc.poll() is None:
            server.stop()
        for f in followers:
            if f.proc.poll() is None:
                f.stop()
        for st in stations:
            st.session.close()
        cluster.close()
    print("dashboard end to end: passed; screenshot " + SCREENSHOT)


main()
