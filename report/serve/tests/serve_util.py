"""What the dashboard's tests share: a free port, the server as a process of
the test's own, plain HTTP requests and event streams over sockets, a flood
of connections from one address, and a relay that gives a client another
address."""
import http.client
import os
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """m2-report --serve on a port of its own, until stop()."""

    def __init__(self, report, db, log, port=None, env=None):
        self.out = open(log, "ab")
        self.log = log
        # A free port may be taken by another suite before the server binds
        # it: then another one, unless the port was given.
        for attempt in range(5):
            self.port = port or free_port()
            self.base = "http://127.0.0.1:%d" % self.port
            start = os.path.getsize(log)
            self.proc = subprocess.Popen([report, "--serve", "--db", db, "--listen", "127.0.0.1:%d" % self.port],
                                         stdout=self.out, stderr=subprocess.STDOUT, env=dict(os.environ, **(env or {})))
            if self.wait_started(start, retry=port is None and attempt < 4):
                return

    def wait_started(self, start, retry):
        end = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > end:
                    with open(self.log, "rb") as f:
                        f.seek(start)
                        said = f.read().decode(errors="replace")
                    if retry and self.proc.poll() is not None and "Address already in use" in said:
                        return False
                    raise AssertionError("the server did not start: " + said)
                time.sleep(0.05)

    def get(self, path, method="GET", headers=None, timeout=30):
        """(status, headers, body bytes), whatever the status."""
        req = urllib.request.Request(self.base + path, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def get_from(self, source, path, timeout=30, headers=None):
        """(status, headers, body bytes) of a GET sent from the local address source."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=(source, 0))
        try:
            conn.request("GET", path, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.headers, r.read()
        finally:
            conn.close()

    def stop(self):
        self.proc.terminate()
        status = self.proc.wait(timeout=30)
        self.out.close()
        return status


class Events:
    """An open /events stream, read event by event."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: test\r\nAccept: text/event-stream\r\n\r\n")
        self.buf = b""

    def next(self, timeout):
        """The next event's name and data, or None when none comes in time.
        Each event arrives whole in one chunk of the chunked stream."""
        end = time.monotonic() + timeout
        while True:
            at = self.buf.find(b"event: ")
            stop = self.buf.find(b"\n\n", at) if at >= 0 else -1
            if stop >= 0:
                lines = self.buf[at:stop].split(b"\n")
                self.buf = self.buf[stop + 2:]
                name = lines[0][len(b"event: "):].decode()
                data = b"".join(l[len(b"data: "):] for l in lines[1:] if l.startswith(b"data: ")).decode()
                return name, data
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                raise AssertionError("the event stream ended")
            self.buf += chunk

    def close(self):
        self.sock.close()


class Flood:
    """ATTACKERS connections from 127.0.0.1, each opened again when the
    server drops it; slow ones send a byte of an endless header every few
    seconds."""

    ATTACKERS = 4000
    # Each attacker keeps a local port of its own above the ranges that the
    # kernel gives out and that the tests' servers pick theirs from, so that
    # a flood takes no port another test is about to listen on.
    FIRST_PORT = 61000

    def __init__(self, port, slow):
        self.port, self.slow = port, slow
        self.socks = []
        self.stop = False
        self.opened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def connect(self, i):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setblocking(False)
        try:
            s.bind(("127.0.0.1", self.FIRST_PORT + i))
        except OSError:
            s.bind(("127.0.0.1", 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.opened += 1
        return s

    def run(self):
        self.socks = [self.connect(i) for i in range(self.ATTACKERS)]
        sent = [False] * self.ATTACKERS
        last = time.monotonic()
        while not self.stop:
            # Renewed once a second: a flood, not a spin that starves the machine.
            time.sleep(1)
            trickle = self.slow and time.monotonic() - last > 3
            if trickle:
                last = time.monotonic()
            for i, s in enumerate(self.socks):
                if self.stop:
                    break
                try:
                    if self.slow and not sent[i]:
                        s.send(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                        sent[i] = True
                    elif trickle:
                        s.send(b"z")
                    # A connection the server closed reads as the end: renewed.
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        raise ConnectionResetError
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    s.close()
                    self.socks[i] = self.connect(i)
                    sent[i] = False

    def close(self):
        self.stop = True
        self.thread.join()
        for s in self.socks:
            s.close()



class Relay:
    """Connections to 127.0.0.1:port passed on to the server from the local
    address source, so that a browser (which picks no address of its own)
    reaches the server from there."""

    def __init__(self, server_port, source):
        self.server_port, self.source = server_port, source
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.server_port), timeout=10,
                                                    source_address=(self.source, 0))
            except OSError:
                client.close()
                continue
            upstream.settimeout(None)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()
