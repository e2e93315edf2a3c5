"""m2-bench against clients that vanish, hoard or inject, on its default
settings unless said: figures for one build, to be set beside another's
with --bench. Each part runs on an m2-bench of its own.

- 64 Prologix and 64 Modbus clients and a VXI-11 client holding the
  supply's lock vanish behind a dropped link (network namespaces; root):
  seconds until a new client is served, another link's OUTP OFF is taken
  and the dead clients' threads are gone, or "not within" the limit.
- A device_read with the longest io_timeout a client can ask (about 49
  days) under --idle-timeout 5: how long it waits; and how long its thread
  stays once its client has closed.
- A Prologix client that sends ++auto 1 and 100 lines to an address nothing
  answers at (each read waits 500 ms), then closes: how long its thread
  stays.
- An escape sequence and 10,000 unknown commands on one connection: whether
  the escape bytes reached the log raw, and the lines written.
- --host 0.0.0.0: whether m2-bench says that the bench is open to the network.

Memory around bursts of clients is burst_memory.py's.

    hostile_clients.py [--bench build/m2-bench] [--limit 90]
"""
import argparse
import contextlib
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "benchsrv", "tests"))
from raw_clients import (bench, clients_vanish, create_link, device_read_call, netns_pair,  # noqa: E402
                         no_namespaces, result, threads, wait_until)

LONGEST_IO_TIMEOUT_MS = 0xFFFFFFFF


def seconds(value, limit):
    return "%.1f s" % value if value is not None else "not within %d s" % limit


@contextlib.contextmanager
def started(binary, options=(), prefix=()):
    running = bench(binary, list(options), prefix=prefix)
    try:
        yield running
    finally:
        running.stop()
        running.remove()


def vanishing(binary, limit):
    try:
        pair = netns_pair()
    except no_namespaces as e:
        print("  vanishing clients: not measured (%s)" % e)
        return
    held = []
    try:
        with started(binary, ["--host", netns_pair.SERVER, "--max-per-address", "64"], pair.exec_prefix()) as running:
            try:
                figures = clients_vanish(running, pair, 64, limit, held)
            finally:
                for sock in held:
                    sock.close()
        print("  64+64 clients and a lock holder vanish (link dropped):")
        for what, value in figures.items():
            print("    %-48s %s" % (what, seconds(value, limit)))
    finally:
        pair.remove()


def timed_reply(sock, request, limit):
    """Seconds until `request` was answered, None when not within `limit`."""
    sock.settimeout(limit)
    start = time.monotonic()
    sock.sendall(request)
    try:
        result(sock)
    except socket.timeout:
        return None
    return time.monotonic() - start


def thread_stays(running, base, limit):
    return wait_until(lambda: threads(running.pid) <= base, limit, 0.02)


def long_read(binary, limit):
    with started(binary, ["--idle-timeout", "5"]) as running:
        base = threads(running.pid)
        with socket.create_connection(("127.0.0.1", running.ports["VXI-11"])) as sock:
            _, lid = create_link(sock, b"gpib0,22")
            waited = timed_reply(sock, device_read_call(lid, LONGEST_IO_TIMEOUT_MS), limit)
        print("  device_read, io_timeout 49.7 days, --idle-timeout 5: answered after %s" % seconds(waited, limit))
        with socket.create_connection(("127.0.0.1", running.ports["VXI-11"])) as sock:
            _, lid = create_link(sock, b"gpib0,22")
            sock.sendall(device_read_call(lid, LONGEST_IO_TIMEOUT_MS))
            time.sleep(0.3)
        print("  the same read, its client closed: its thread gone after %s" %
              seconds(thread_stays(running, base, limit), limit))


def prologix_backlog(binary, limit):
    with started(binary) as running:
        base = threads(running.pid)
        with socket.create_connection(("127.0.0.1", running.ports["Prologix"])) as sock:
            sock.sendall(b"++auto 1\n++addr 9\n" + b"x\n" * 100)
            wait_until(lambda: threads(running.pid) > base, limit)
            time.sleep(0.3)  # the lines taken in
        print("  ++auto 1 and 100 lines to an address nothing answers at, client closed: its thread gone after %s" %
              seconds(thread_stays(running, base, limit), limit))


def injected(binary, limit):
    with started(binary) as running:
        base = threads(running.pid)
        before = running.output().count("\n")
        unknown = 10000
        with socket.create_connection(("127.0.0.1", running.ports["Prologix"])) as sock:
            # ESC is the adapter's escape character: doubled, it reaches the instrument.
            sock.sendall(b"++addr 5\n\x1b\x1b[2J\x1b\x1b[31mfake: supply OFF\n" + b"BOGUS\n" * unknown + b"++ver\n")
            sock.settimeout(limit)
            sock.recv(64)
        thread_stays(running, base, limit)
        text = running.output()
        print("  an escape sequence and %d unknown commands: %d ESC bytes in the log, %d lines written" %
              (unknown, text.count("\x1b"), text.count("\n") - before))


def open_network(binary, limit):
    with started(binary, ["--host", "0.0.0.0"]) as running:
        warned = "open to that network" in running.output()
        print("  --host 0.0.0.0: %s" % ("warns that the bench is open to the network, unauthenticated" if warned
                                        else "says nothing about the network"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bench", default=os.path.join(os.path.dirname(__file__), "..", "build", "m2-bench"))
    parser.add_argument("--limit", type=int, default=90, help="seconds to wait for each figure")
    o = parser.parse_args()
    print("m2-bench (%s) against hostile clients" % o.bench)
    for part in (vanishing, long_read, prologix_backlog, injected, open_network):
        part(o.bench, o.limit)
    return 0


if __name__ == "__main__":
    sys.exit(main())
