"""m2-bench against clients that vanish without a word (a cable pulled, a
PC switched off): 64 Prologix and 64 Modbus clients and a VXI-11 client
that holds the supply's lock, in a network namespace of their own, whose
link then drops every packet. With short keepalive settings their
connections are gone within the keepalive time: a new client is served and
another link can switch the supply off. m2-bench listens beyond loopback
here, so it must say that the bench is open to that network. Skips (exit
77) where no network namespace can be made (not root, or a container
without the right).

    dead_clients_test.py M2BENCH
"""
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_clients import (answered, bench, create_link, descriptors, device_lock, device_write, in_netns,  # noqa: E402
                         modbus_read_inputs, threads, wait_until)

M2BENCH = sys.argv[1]
KEEPALIVE = (2, 1, 2)  # idle, interval, count: a dead peer is given up after 4 s
KEEPALIVE_S = KEEPALIVE[0] + KEEPALIVE[1] * KEEPALIVE[2]
SLACK_S = 4  # timers, polling and a loaded machine
CLIENTS = 64
SERVER, CLIENT = "10.231.0.1", "10.231.0.2"


def ip(*args):
    return subprocess.run(["ip"] + list(args), capture_output=True, text=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    tag = str(os.getpid())
    server_ns, client_ns = "m2-bench-s" + tag, "m2-bench-c" + tag
    server_if, client_if = "m2bs" + tag[-6:], "m2bc" + tag[-6:]
    if not shutil.which("ip"):
        print("skipped: no ip command here (iproute2) to make network namespaces with")
        return 77
    made = ip("netns", "add", server_ns)
    if made.returncode != 0:
        print("skipped: no network namespace can be made here (%s)" % made.stderr.strip())
        return 77
    ip("netns", "add", client_ns)
    running = None
    held = []
    try:
        for command in (["link", "add", server_if, "netns", server_ns, "type", "veth", "peer", "name", client_if,
                         "netns", client_ns],
                        ["-n", server_ns, "addr", "add", SERVER + "/30", "dev", server_if],
                        ["-n", client_ns, "addr", "add", CLIENT + "/30", "dev", client_if],
                        ["-n", server_ns, "link", "set", server_if, "up"],
                        ["-n", client_ns, "link", "set", client_if, "up"],
                        ["-n", server_ns, "link", "set", "lo", "up"]):
            done = ip(*command)
            if done.returncode != 0:
                print("skipped: the namespaces' link cannot be made (ip %s: %s)" % (" ".join(command),
                                                                                   done.stderr.strip()))
                return 77
        # Only keepalive may end the connections here.
        running = bench(M2BENCH, ["--host", SERVER, "--max-connections", str(CLIENTS), "--first-request-timeout",
                                  "0", "--keepalive", ",".join(map(str, KEEPALIVE))],
                        prefix=["ip", "netns", "exec", server_ns])
        check("open to that network, unauthenticated" in running.output(),
              "no warning that the bench listens beyond loopback:\n" + running.output())
        base_threads, base_descriptors = threads(running.pid), descriptors(running.pid)

        def connect(service):
            return socket.create_connection((SERVER, running.ports[service]), timeout=5)

        with in_netns(client_ns):
            for _ in range(CLIENTS):
                for service, request in (("Prologix", b"++ver\n"), ("Modbus", modbus_read_inputs())):
                    sock = connect(service)
                    held.append(sock)
                    check(answered(sock, request), "a %s client was not served" % service)
            holder = connect("VXI-11")
            held.append(holder)
            error, lid = create_link(holder, b"gpib0,5")
            check(error == 0 and device_lock(holder, lid) == 0, "the supply could not be locked")

        with in_netns(server_ns):
            station = connect("VXI-11")
            error, station_lid = create_link(station, b"gpib0,5")
            check(error == 0, "no link to the supply: error %d" % error)
            check(device_write(station, station_lid, b"OUTP OFF") == 11, "the supply's lock did not hold")
            with connect("Prologix") as late:
                check(not answered(late, b"++ver\n"), "the Prologix server was not full")

            check(ip("-n", client_ns, "link", "set", client_if, "down").returncode == 0, "the link did not drop")
            dropped = time.monotonic()
            limit = KEEPALIVE_S + SLACK_S

            def since_drop(condition):
                """Seconds from the drop until `condition()` held; None when not within the limit."""
                if wait_until(condition, limit - (time.monotonic() - dropped), 0.1) is None:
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
                "OUTP OFF taken by another link": since_drop(
                    lambda: device_write(station, station_lid, b"OUTP OFF") == 0),
            }
            station.close()
        figures["every dead client's thread and descriptor gone"] = since_drop(
            lambda: threads(running.pid) <= base_threads and descriptors(running.pid) <= base_descriptors)
        for what, seconds in figures.items():
            when = "%.1f s after the link dropped" % seconds if seconds is not None else "never"
            print("%s: %s (keepalive %d s)" % (what, when, KEEPALIVE_S))
        late = [what for what, seconds in figures.items() if seconds is None]
        check(not late, "not within %d s: %s\n%s" % (limit, ", ".join(late), running.output()))
    finally:
        for sock in held:
            sock.close()
        status = running.stop() if running else 0
        if running:
            running.remove()
        ip("netns", "del", client_ns)
        ip("netns", "del", server_ns)
    check(status == 0, "m2-bench ended with status %d" % status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
