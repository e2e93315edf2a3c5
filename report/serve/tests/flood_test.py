"""The dashboard against one address that floods it: 4,000 connections
from 127.0.0.1 that stay idle (renewed as the server drops them), then
4,000 that send their request a byte at a time, while a client at
127.0.0.2 asks for the line page twice a second; at least 90 % of its
requests are answered within 1 s during each attack. One address keeps at
most its share of connections, and a request sent a byte every second is
cut off at the deadline of a whole request however busy it keeps its
connection.
    flood_test.py M2_REPORT WORKDIR"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_util import Flood, Server  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "follow", "tests"))
from line_db import HEADER, check  # noqa: E402

REPORT, WORK = (os.path.abspath(a) for a in sys.argv[1:3])
TRIES = 20


def served_share(server):
    """The share of TRIES requests from 127.0.0.2 answered within 1 s."""
    ok = 0
    for _ in range(TRIES):
        start = time.monotonic()
        try:
            status, _, body = server.get_from("127.0.0.2", "/", timeout=1)
            ok += status == 200 and b"<html" in body and time.monotonic() - start < 1
        except OSError:
            pass
        time.sleep(max(0, 0.5 - (time.monotonic() - start)))
    return ok / TRIES


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, Flood.ATTACKERS + 1024), hard))
    path = os.path.join(WORK, "LINE.dat")
    with open(path, "wb") as f:
        f.write(HEADER.format(name="LINE").encode().rstrip(b"\r\n") + b"\r\n\r\n" + b"".join(
            ("\r\n d=%6d   24.700    3.850    8.200    2.750  440.125   31.400     OK" % d).encode()
            for d in range(1, 41)))
    db = os.path.join(WORK, "line.db")
    subprocess.run([REPORT, "--quiet", "--db", db, "--station", "st1", path], check=True)
    server = Server(REPORT, db, os.path.join(WORK, "serve.log"))
    try:
        check(server.get_from("127.0.0.2", "/")[0] == 200, "the line page is not served")
        shares = {}
        for kind in ("idle", "slow"):
            flood = Flood(server.port, kind == "slow")
            try:
                time.sleep(2)
                shares[kind] = served_share(server)
            finally:
                flood.close()
            print("%d %s connections from 127.0.0.1 (%d opened): %.0f %% of %d requests from 127.0.0.2 answered "
                  "within 1 s" % (Flood.ATTACKERS, kind, flood.opened, 100 * shares[kind], TRIES))
        for kind, share in shares.items():
            check(share >= 0.9, "during the %s flood only %.0f %% were answered within 1 s" % (kind, 100 * share))

        # One address keeps its share: of 100 connections, those beyond it are closed at once.
        socks = [socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.3", 0))
                 for _ in range(100)]
        time.sleep(1)
        kept = 0
        for s in socks:
            s.setblocking(False)
            try:
                kept += s.recv(1, socket.MSG_PEEK) != b""
            except BlockingIOError:
                kept += 1
            except OSError:
                pass
            s.close()
        check(32 <= kept <= 64, "one address kept %d of 100 connections" % kept)

        # A byte a second keeps no request alive past the deadline.
        s = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.4", 0))
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        start = time.monotonic()
        s.settimeout(1)
        closed = None
        while time.monotonic() - start < 30:
            try:
                s.sendall(b"z")
                if s.recv(1) == b"":
                    closed = time.monotonic() - start
                    break
            except socket.timeout:
                pass
            except OSError:
                closed = time.monotonic() - start
                break
        s.close()
        check(closed is not None and 8 <= closed <= 20, "a trickled request was closed after %r s" % closed)
        print("one address kept %d of 100 connections; a trickled request closed after %.1f s" % (kept, closed))
    finally:
        check(server.stop() == 0, "the server did not end cleanly on SIGTERM: " + open(server.log).read())
    print("flood test: passed")


main()
