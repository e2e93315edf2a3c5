"""Helpers of the m2-bench tests that talk to it byte by byte: an m2-bench
started on free ports (optionally in a network namespace) and stopped by its
pid, VXI-11 calls encoded by hand, the thread's network namespace switched
for a few sockets, and what /proc says of a process."""
import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

VXI11_PROGRAM, VXI11_VERSION = 0x0607AF, 1
CREATE_LINK, DEVICE_WRITE, DEVICE_LOCK = 10, 11, 18
FLAG_END = 0x08


def record(body):
    return struct.pack(">I", 0x80000000 | len(body)) + body


def rpc_call(proc, args, xid=1):
    return record(struct.pack(">IIIIIIIIII", xid, 0, 2, VXI11_PROGRAM, VXI11_VERSION, proc, 0, 0, 0, 0) + args)


def xdr_bytes(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def create_link_call(device):
    return rpc_call(CREATE_LINK, struct.pack(">iiI", 1, 0, 0) + xdr_bytes(device))


def receive(sock, length):
    data = b""
    while len(data) < length:
        chunk = sock.recv(length - len(data))
        if not chunk:
            raise ConnectionError("the server closed the connection")
        data += chunk
    return data


def result(sock):
    """The result words of the next reply record (after its 24-byte header)."""
    body = b""
    while True:
        mark = struct.unpack(">I", receive(sock, 4))[0]
        body += receive(sock, mark & 0x7FFFFFFF)
        if mark & 0x80000000:
            return body[24:]


def create_link(sock, device):
    """(error, link id)"""
    sock.sendall(create_link_call(device))
    return struct.unpack(">iI", result(sock)[:8])


def device_lock(sock, lid):
    sock.sendall(rpc_call(DEVICE_LOCK, struct.pack(">iiI", lid, 0, 0)))
    return struct.unpack(">i", result(sock)[:4])[0]


def device_write(sock, lid, data):
    sock.sendall(rpc_call(DEVICE_WRITE, struct.pack(">iIIi", lid, 1000, 0, FLAG_END) + xdr_bytes(data)))
    return struct.unpack(">i", result(sock)[:4])[0]


def modbus_read_inputs():
    return struct.pack(">HHHB", 1, 0, 6, 1) + bytes([2, 0, 8, 0, 8])


def answered(sock, request, timeout=2):
    """True when `request` gets any answer on `sock` within `timeout`."""
    try:
        sock.settimeout(timeout)
        sock.sendall(request)
        return bool(sock.recv(256))
    except OSError:
        return False


def status_field(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return None


def threads(pid):
    return status_field(pid, "Threads")


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kb(pid):
    return status_field(pid, "VmRSS")


class bench:
    """An m2-bench on free ports; `prefix` runs it inside another command
    (ip netns exec NAME). Its output is read from a file of its own."""

    def __init__(self, binary, options=(), prefix=(), settings="[bench]\n", env=None):
        self.run = tempfile.mkdtemp(prefix="m2-bench-test-")
        config = os.path.join(self.run, "bench.ini")
        with open(config, "w") as f:
            f.write(settings)
        self.log_path = os.path.join(self.run, "m2-bench.log")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                list(prefix) + [os.path.abspath(binary), "--vxi11-port", "0", "--prologix-port", "0", "--modbus-port", "0",
                                "--no-portmap", "--config", config] + list(options),
                stdout=log, stderr=subprocess.STDOUT, cwd=self.run, env=env)
        self.pid = self.process.pid
        until = time.time() + 20
        while "m2-bench: ready" not in self.output() and time.time() < until and self.process.poll() is None:
            time.sleep(0.02)
        text = self.output()
        if "m2-bench: ready" not in text:
            self.stop()
            raise AssertionError("m2-bench did not come up:\n" + text)
        self.ports = {}
        for name, marker in (("VXI-11", "VXI-11 gateway on "), ("Prologix", "Prologix adapter on "),
                             ("Modbus", "Modbus module on ")):
            self.ports[name] = int(text.split(marker, 1)[1].split()[0].rsplit(":", 1)[1])

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """Its exit status; ends it by its pid."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        return status

    def remove(self):
        shutil.rmtree(self.run, ignore_errors=True)


CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class in_netns:
    """Sockets made inside `with in_netns(name):` belong to that namespace
    (ip netns add) for their whole life; only this thread switches."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + self.name)
        finally:
            os.close(target)

    def __exit__(self, *exc):
        _libc.setns(self.home, CLONE_NEWNET)
        os.close(self.home)


def wait_until(condition, seconds, step=0.05):
    """Seconds until `condition()` held, or None when it did not within `seconds`."""
    start = time.monotonic()
    while True:
        if condition():
            return time.monotonic() - start
        if time.monotonic() - start > seconds:
            return None
        time.sleep(step)
