"""m2-bench's resident memory around bursts of clients: at the start, at the
peak and once the clients have gone, for 1,000,000 create_link calls on one
VXI-11 connection, 64 connections sending a 1 MB record each at once, and
64 VXI-11 clients at once writing to and reading from the meter. Each burst
runs on an m2-bench of its own. Figures, no verdict; compare two builds
with --bench.

    burst_memory.py [--bench build/m2-bench]
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "benchsrv", "tests"))
from raw_clients import (bench, create_link, create_link_call, device_read_call, device_write,  # noqa: E402
                         receive, resident_kb, result, threads, wait_until)


def link_hoarder(ports):
    calls, batch = 1000000, 10000
    sock = socket.create_connection(("127.0.0.1", ports["VXI-11"]))
    reader = threading.Thread(target=lambda: receive(sock, 44 * calls))
    reader.start()
    chunk = create_link_call(b"gpib0,22") * batch
    for _ in range(calls // batch):
        sock.sendall(chunk)
    reader.join()
    return [sock]


def big_records(ports):
    socks = [socket.create_connection(("127.0.0.1", ports["VXI-11"])) for _ in range(64)]
    body = b"\0" * ((1 << 20) - 8)
    senders = [threading.Thread(target=s.sendall, args=(struct.pack(">I", 0x80000000 | len(body)) + body,))
               for s in socks]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    return socks


def busy_clients(ports):
    socks = [socket.create_connection(("127.0.0.1", ports["VXI-11"])) for _ in range(64)]

    def work(sock):
        _, lid = create_link(sock, b"gpib0,22")
        for _ in range(50):
            device_write(sock, lid, b"f1r0s1?")
            sock.sendall(device_read_call(lid, 2000))
            result(sock)

    workers = [threading.Thread(target=work, args=(s,)) for s in socks]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    return socks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bench", default=os.path.join(os.path.dirname(__file__), "..", "build", "m2-bench"))
    o = parser.parse_args()
    print("resident memory of m2-bench (%s), MB: start, peak, after" % o.bench)
    for name, burst in (("1,000,000 create_link calls on one connection", link_hoarder),
                        ("64 connections with a 1 MB record each", big_records),
                        ("64 VXI-11 clients, 50 meter queries each", busy_clients)):
        running = bench(o.bench)
        try:
            base = threads(running.pid)
            start = resident_kb(running.pid)
            socks = burst(running.ports)
            time.sleep(0.5)
            peak = resident_kb(running.pid)
            for s in socks:
                s.close()
            wait_until(lambda: threads(running.pid) <= base, 10)
            time.sleep(0.5)
            print("  %-48s %6.1f %6.1f %6.1f" % (name, start / 1024, peak / 1024, resident_kb(running.pid) / 1024))
        finally:
            running.stop()
            running.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
