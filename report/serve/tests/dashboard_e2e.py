"""The dashboard end to end: three stations (the station program on the
virtual clock, each in a terminal of its own) write into their folders, one
follower each imports into a PostgreSQL server of the test's own, and
m2-report --serve reads it as a role that may only SELECT. The line page,
open in headless Chromium, changes its figures with each new record without
a reload; while the database is stopped it says so, and it recovers when
the database is back; while the server is stopped it says that it lost its
connection, and it reconnects. With two stations testing and the third
left idle past its target, that one's tile is red and the others' are not;
each tile and the line draw a trend chart with a target and a time axis.
At 390 px the page is one column with nothing wider than the screen. Eight
tabs of the browser all go live within 2 s over one event stream, and all
show a new record. While 127.0.0.1 floods the server with 4,000
connections, the page is served to the browser from 127.0.0.2 (through a
relay of the test's own) and goes live. The station page draws its control
charts. Prints the time from a record's write to the page showing it and
the tabs' time to go live, and leaves screenshots of the line page (at
SCREENSHOT when given, and beside it -390.png): on the desktop and at 390 px,
one station red. Without PostgreSQL or Chromium the test is skipped (status
77), except in CI.
    dashboard_e2e.py M2 M2_REPORT WORKDIR [SCREENSHOT]"""
import os
import resource
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from browser import Browser, find  # noqa: E402
from serve_util import Flood, Relay, Server  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "follow", "tests"))
from line_db import Cluster, Follower, check, query, scalar, wait_until  # noqa: E402

# The stations as the line's own end-to-end test runs them; it takes the
# same first three arguments.
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
from line_e2e import Station  # noqa: E402

M2, REPORT, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
SCREENSHOT = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else os.path.join(WORK, "line.png")
ROUNDS = 9
# The tiles' targets as serve.conf sets them: a station idle 30 s or more is
# red, 15 s amber; no yield or count of alarms makes one red.
TARGETS = {"M2_FIRST_PASS_TARGET": "50", "M2_FIRST_PASS_RED": "0", "M2_ALARMS_AMBER": "3", "M2_ALARMS_RED": "1000",
           "M2_IDLE_AMBER": "0.25", "M2_IDLE_RED": "0.5"}
TILES = "Array.from(document.querySelectorAll('#tiles .tile'), t => [t.querySelector('.name').textContent, " \
        "t.dataset.colour, getComputedStyle(t).borderLeftColor, t.querySelector('.why') ? " \
        "t.querySelector('.why').textContent : ''])"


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
        server = Server(REPORT, reader, os.path.join(WORK, "serve.log"), env=TARGETS)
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
        server = Server(REPORT, reader, os.path.join(WORK, "serve.log"), port, env=TARGETS)
        wait_until("the page to reconnect", lambda: status()[0] == "ok", 20)
        check(browser.eval("window.loadedOnce") == "yes", "the page was loaded again")
        # The alarms, read on their own by the new server, come in live.
        wait_until("the alarms on the page", lambda: browser.eval(
            "document.getElementById('alarms').textContent").startswith("As of"), 20)

        # Two stations testing, the third idle past its target: red, and
        # only it. Its tile shows so, its reason is its idle time.
        end = time.monotonic() + 45
        while True:
            for st in stations[:2]:
                st.press()
                st.wait()
            tiles = browser.eval(TILES)
            colours = {t[0]: t for t in tiles}
            if colours["st3"][1] == "red" or time.monotonic() > end:
                break
        check(colours["st3"][1] == "red" and colours["st3"][2] == "rgb(198, 40, 40)" and "idle" in colours["st3"][3],
              "st3 idle is not a red tile: %r" % tiles)
        check(all(colours[n][1] in ("green", "amber") for n in ("st1", "st2")), "the stations testing: %r" % tiles)
        # A trend chart on each tile and for the line: a point per hour with
        # its figures, the target and a time axis.
        charts = browser.eval("Array.from(document.querySelectorAll('svg.trend'), s => [s.querySelectorAll('circle').length, "
                              "s.querySelector('circle title') ? s.querySelector('circle title').textContent : '', "
                              "s.querySelectorAll('line.t-target').length, s.querySelectorAll('text.t-tick').length])")
        check(len(charts) == 4 and all(c[0] >= 1 and "first pass" in c[1] and "devices" in c[1] and c[2] == 1 and c[3] >= 4
                                       for c in charts), "the trend charts: %r" % charts)
        browser.screenshot(SCREENSHOT)
        check(os.path.getsize(SCREENSHOT) > 20000, "the screenshot is only %d bytes" % os.path.getsize(SCREENSHOT))

        # At 390 px (a phone): one column of tiles, nothing wider than the screen.
        browser.width(390, 844, mobile=True)
        time.sleep(0.5)
        layout = browser.eval("[document.documentElement.scrollWidth, innerWidth, Array.from(document.querySelectorAll("
                              "'#tiles .tile'), t => [Math.round(t.getBoundingClientRect().left), "
                              "Math.round(t.getBoundingClientRect().right)])]")
        check(layout[1] == 390 and layout[0] <= 390, "at 390 px the page is %r px wide" % layout[0])
        check(len({left for left, _ in layout[2]}) == 1 and all(right <= 390 for _, right in layout[2]),
              "at 390 px the tiles lie at %r" % layout[2])
        narrow = SCREENSHOT[:-4] + "-390.png"
        browser.screenshot(narrow)
        browser.width(1280, 900)

        # Eight tabs of one browser: all live within 2 s, over one stream.
        tabs, went_live = [browser], []
        for _ in range(7):
            tab = browser.new_tab()
            start = time.monotonic()
            tab.open(server.base + "/?window=hour")
            wait_until("a new tab to go live", lambda: tab.eval(
                "document.getElementById('status').textContent").startswith("Live"), 10)
            went_live.append(time.monotonic() - start)
            tabs.append(tab)
        check(max(went_live) < 2, "tabs went live after %r s" % went_live)
        streams = [l for l in server.get("/metrics")[2].decode().split("\n") if l.startswith("m2_serve_event_streams ")]
        check(streams == ["m2_serve_event_streams 1"], "eight tabs hold %r" % streams)
        before = [t.eval("document.getElementById('total').innerText") for t in tabs]
        stations[0].press()
        stations[0].wait()
        wait_until("the record in all eight tabs", lambda: all(
            t.eval("document.getElementById('total').innerText") != b for t, b in zip(tabs, before)), 10)

        # 127.0.0.1 floods; the browser, from 127.0.0.2, is served and goes live.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, Flood.ATTACKERS + 1024), hard))
        relay = Relay(server.port, "127.0.0.2")
        flood = Flood(server.port, slow=False)
        try:
            time.sleep(2)
            tab = tabs[-1]
            start = time.monotonic()
            tab.open("http://127.0.0.1:%d/?window=hour" % relay.port)
            wait_until("the page from 127.0.0.2 to go live during the flood", lambda: tab.eval(
                "document.getElementById('status').textContent").startswith("Live"), 10)
            flooded = time.monotonic() - start
        finally:
            flood.close()
            relay.close()
        print("tabs live after %.0f ms at most; during the flood (%d connections opened) the page from 127.0.0.2 "
              "was live after %.0f ms" % (1000 * max(went_live), flood.opened, 1000 * flooded))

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
    print("dashboard end to end: passed; screenshots " + SCREENSHOT + " and " + SCREENSHOT[:-4] + "-390.png")


main()
