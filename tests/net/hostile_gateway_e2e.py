"""The built station against VXI-11 gateways that answer without end: replies
to other calls every 100 ms, a reply in fragments that never end, the reply
one byte per 300 ms. IFC at start-up must give up within TIMEOUT (1 s) and a
little, and the mode menu appear; X then ends the station with status 255.
Each gateway gives up on a connection after a few seconds, so a station that
follows it shows as slow, not as a hang.

    hostile_gateway_e2e.py M2
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tmux_session import Session, check, run_dir  # noqa: E402

M2 = os.path.abspath(sys.argv[1])
TIMEOUT_S = 1
SLACK_S = 1.0  # start-up and a loaded machine
HOSTILE_FOR_S = 8


def word(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def fragment(payload, last):
    return word((0x80000000 if last else 0) | len(payload)) + payload


def link_reply(xid):
    """An accepted Create_LinkResp (error 0, lid 1, abort port 0, maxRecvSize 1024)."""
    return b"".join(word(v) for v in (xid, 1, 0, 0, 0, 0, 0, 1, 0, 1024))


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.data = b""
        self.end = time.monotonic() + HOSTILE_FOR_S

    def wait(self, seconds):
        """Takes what the station sends for `seconds`; False once it has gone or time is up."""
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if time.monotonic() > self.end:
                return False
            self.sock.settimeout(max(until - time.monotonic(), 0.001))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return False
            if not chunk:
                return False
            self.data += chunk
        return time.monotonic() <= self.end

    def take_call(self):
        """The xid of the next whole call record, or None."""
        if len(self.data) < 8:
            return None
        length = struct.unpack(">I", self.data[:4])[0] & 0x7FFFFFFF
        if len(self.data) < 4 + length:
            return None
        xid = struct.unpack(">I", self.data[4:8])[0]
        self.data = self.data[4 + length:]
        return xid

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False


def other_calls(c):
    xid = None
    while c.wait(0.1):
        while True:
            found = c.take_call()
            if found is None:
                break
            xid = found
        if xid is not None:
            c.send(fragment(link_reply(xid + 1000), True))


def endless_fragments(c):
    xid = None
    while xid is None:
        if not c.wait(0.02):
            return
        xid = c.take_call()
    c.send(fragment(link_reply(xid)[:16], False))
    while c.wait(0.1):
        c.send(fragment(b"\0\0\0\0", False))


def one_byte_at_a_time(c):
    while True:
        xid = c.take_call()
        while xid is None:
            if not c.wait(0.02):
                return
            xid = c.take_call()
        for byte in fragment(link_reply(xid), True):
            if not c.send(bytes([byte])) or not c.wait(0.3):
                return


class Gateway:
    def __init__(self, behaviour):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.behaviour = behaviour
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def serve(self, sock):
        with sock:
            self.behaviour(Connection(sock))

    def close(self):
        self.listener.close()


def main():
    for name, behaviour in [("replies to other calls", other_calls),
                            ("endless fragments", endless_fragments),
                            ("one byte at a time", one_byte_at_a_time)]:
        gateway = Gateway(behaviour)
        run = run_dir()
        with open(os.path.join(run, "IEEE488.INI"), "w") as f:
            f.write("[GPIB0]\nBOARD = vxi11\nADDRESS = 127.0.0.1:%d\nTIMEOUT = %d\n" % (gateway.port, TIMEOUT_S))
        with open(os.path.join(run, "PLATFORM.INI"), "w") as f:
            f.write("[clock]\nscale = 1\n")
        start = time.monotonic()
        session = Session('"%s"' % M2, run)
        try:
            session.wait_text("Select Mode", timeout=HOSTILE_FOR_S + 5)
            took = time.monotonic() - start
            print("%s: mode menu after %.2f s (TIMEOUT %d s)" % (name, took, TIMEOUT_S))
            check(took < TIMEOUT_S + SLACK_S,
                  "%s: the mode menu came after %.2f s, more than TIMEOUT + %.1f s" % (name, took, SLACK_S))
            session.keys("x")
            status = session.exit_status()
            check(status == 255, "%s: exit status %d after X, expected 255" % (name, status))
        finally:
            session.close()
            gateway.close()
    print("hostile gateways: passed")


if __name__ == "__main__":
    main()
