"""m2-bench against a client that hoards links: 1,000,000 create_link calls
on one VXI-11 connection, sent back to back. The first VXI11_MAX_LINKS are
served, every further one is refused as out of resources (error 9), and
once the connection has closed m2-bench's resident memory is within 2 MB of
where it started. On loopback m2-bench gives no warning about its network.

    link_burst_test.py M2BENCH
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_clients import bench, create_link_call, receive, resident_kb, threads, wait_until  # noqa: E402

M2BENCH = sys.argv[1]
CALLS = 1000000
MAX_LINKS = 32  # VXI11_MAX_LINKS
BATCH = 10000
REPLY = 44  # record mark, reply header, error, link id, abort port, maximum receive size
ERROR_OUT_OF_RESOURCES = 9


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    # A sanitizer's quarantine of freed memory is the tool's, not m2-bench's.
    env = dict(os.environ, ASAN_OPTIONS="quarantine_size_mb=0:thread_local_quarantine_size_kb=0:" +
               os.environ.get("ASAN_OPTIONS", ""))
    running = bench(M2BENCH, env=env)
    try:
        check("open to that network" not in running.output(), "a warning on loopback:\n" + running.output())
        base_threads = threads(running.pid)
        start_kb = resident_kb(running.pid)
        sock = socket.create_connection(("127.0.0.1", running.ports["VXI-11"]), timeout=60)
        errors = {}

        def take_replies():
            for _ in range(CALLS // BATCH):
                replies = receive(sock, REPLY * BATCH)
                for at in range(0, len(replies), REPLY):
                    error = struct.unpack(">i", replies[at + 28:at + 32])[0]
                    errors[error] = errors.get(error, 0) + 1

        reader = threading.Thread(target=take_replies)
        reader.start()
        began = time.monotonic()
        batch = create_link_call(b"gpib0,22") * BATCH
        for _ in range(CALLS // BATCH):
            sock.sendall(batch)
        reader.join()
        seconds = time.monotonic() - began
        peak_kb = resident_kb(running.pid)
        sock.close()
        wait_until(lambda: threads(running.pid) <= base_threads, 10)
        time.sleep(0.5)
        end_kb = resident_kb(running.pid)
        print("%d create_link calls in %.1f s: %s; resident %.1f MB at the start, %.1f MB at the end of the "
              "calls, %.1f MB after the connection closed" % (CALLS, seconds, errors, start_kb / 1024,
                                                              peak_kb / 1024, end_kb / 1024))
        check(errors == {0: MAX_LINKS, ERROR_OUT_OF_RESOURCES: CALLS - MAX_LINKS}, "answers: %s" % errors)
        check(end_kb - start_kb <= 2048, "%d kB more than at the start" % (end_kb - start_kb))
    finally:
        status = running.stop()
        running.remove()
    check(status == 0, "m2-bench ended with status %d" % status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
