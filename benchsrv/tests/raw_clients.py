"""Helpers of the m2-bench tests that talk to it byte by byte: an m2-bench
started on free ports (optionally in a network namespace) and stopped by its
pid, VXI-11 calls encoded by hand, two network namespaces joined by a link
that can be dropped, the thread's network namespace switched for a few
sockets, clients that vanish behind that link, and what /proc says of a
process."""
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
CREATE_LINK, DEVICE_WRITE, DEVICE_READ, DEVICE_LOCK = 10, 11, 12, 18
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


def device_read_call(lid, io_timeout_ms):
    """device_read of up to 80 bytes; the reply's first result word is its error."""
    return rpc_call(DEVICE_READ, struct.pack(">iIIIii", lid, 80, io_timeout_ms, 0, 0, 0))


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
                list(prefix) + [os.path.abspath(binary), "--vxi11-port", "0", "--prologix-port", "0", "--modbus-port", "0", "--socket-port", "0",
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
                             ("Modbus", "Modbus module on "), ("supply socket", "supply socket (SCPI) on ")):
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


class no_namespaces(Exception):
    """This machine cannot make the network namespaces (not root, a
    container without the right, no iproute2)."""


def ip(*args):
    return subprocess.run(["ip"] + list(args), capture_output=True, text=True)


class netns_pair:
    """Two network namespaces of this process's own joined by a veth link:
    the server's (with loopback up) at SERVER, the clients' at CLIENT.
    drop() takes the link down at the clients' end, so that from then on
    every packet between them is lost, as when a cable is pulled."""

    SERVER, CLIENT = "10.231.0.1", "10.231.0.2"

    def __init__(self):
        if not shutil.which("ip"):
            raise no_namespaces("no ip command (iproute2) to make network namespaces with")
        tag = str(os.getpid())
        self.server, self.client = "m2-bench-s" + tag, "m2-bench-c" + tag
        self.client_if = "m2bc" + tag[-6:]
        server_if = "m2bs" + tag[-6:]
        made = ip("netns", "add", self.server)
        if made.returncode != 0:
            raise no_namespaces("no network namespace can be made here (%s)" % made.stderr.strip())
        ip("netns", "add", self.client)
        for command in (["link", "add", server_if, "netns", self.server, "type", "veth", "peer", "name",
                         self.client_if, "netns", self.client],
                        ["-n", self.server, "addr", "add", self.SERVER + "/30", "dev", server_if],
                        ["-n", self.client, "addr", "add", self.CLIENT + "/30", "dev", self.client_if],
                        ["-n", self.server, "link", "set", server_if, "up"],
                        ["-n", self.client, "link", "set", self.client_if, "up"],
                        ["-n", self.server, "link", "set", "lo", "up"]):
            done = ip(*command)
            if done.returncode != 0:
                self.remove()
                raise no_namespaces("the namespaces' link cannot be made (ip %s: %s)" %
                                    (" ".join(command), done.stderr.strip()))

    def exec_prefix(self):
        """What runs a command in the server's namespace."""
        return ["ip", "netns", "exec", self.server]

    def drop(self):
        if ip("-n", self.client, "link", "set", self.client_if, "down").returncode != 0:
            raise OSError("the link between the namespaces did not drop")

    def remove(self):
        ip("netns", "del", self.client)
        ip("netns", "del", self.server)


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


def clients_vanish(running, pair, clients, limit_s, held):
    """`clients` Prologix and as many Modbus clients, each served once, and
    a VXI-11 client that locks the supply, all in the clients' namespace of
    `pair`, fill an m2-bench (--max-connections `clients`) in its server's
    namespace; then the link drops. Seconds from the drop until a new
    Prologix and a new Modbus client are served, another link's OUTP OFF is
    taken and the dead clients' threads and descriptors are gone, each None
    when not within `limit_s`. The clients' sockets go into `held`, for the
    caller to close."""
    def check(condition, message):
        if not condition:
            raise AssertionError(message)

    def connect(service):
        return socket.create_connection((pair.SERVER, running.ports[service]), timeout=5)

    base_threads, base_descriptors = threads(running.pid), descriptors(running.pid)
    with in_netns(pair.client):
        for _ in range(clients):
            for service, request in (("Prologix", b"++ver\n"), ("Modbus", modbus_read_inputs())):
                sock = connect(service)
                held.append(sock)
                check(answered(sock, request), "a %s client was not served" % service)
        holder = connect("VXI-11")
        held.append(holder)
        error, lid = create_link(holder, b"gpib0,5")
        check(error == 0 and device_lock(holder, lid) == 0, "the supply could not be locked")

    with in_netns(pair.server):
        station = connect("VXI-11")
        error, station_lid = create_link(station, b"gpib0,5")
        check(error == 0, "no link to the supply: error %d" % error)
        check(device_write(station, station_lid, b"OUTP OFF") == 11, "the supply's lock did not hold")
        with connect("Prologix") as late:
            check(not answered(late, b"++ver\n"), "the Prologix server was not full")

        pair.drop()
        dropped = time.monotonic()

        def since_drop(condition):
            if wait_until(condition, limit_s - (time.monotonic() - dropped), 0.1) is None:
                return None
            return time.monotonic() - dropped

        def served(service, request):
            try:
                with connect(service) as sock:
                    return answered(sock, request, timeout=1)
            except OSError:
                return False

        figures = {
            "a new Prologix client served": since_drop(lambda: served("Prologix", b"++ver\n")),
            "a new Modbus client served": since_drop(lambda: served("Modbus", modbus_read_inputs())),
            "OUTP OFF taken by another link": since_drop(lambda: device_write(station, station_lid, b"OUTP OFF") == 0),
        }
        station.close()
    figures["every dead client's thread and descriptor gone"] = since_drop(
        lambda: threads(running.pid) <= base_threads and descriptors(running.pid) <= base_descriptors)
    return figures
