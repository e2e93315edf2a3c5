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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_clients import bench, clients_vanish, netns_pair, no_namespaces  # noqa: E402

M2BENCH = sys.argv[1]
KEEPALIVE = (2, 1, 2)  # idle, interval, count: a dead peer is given up after 4 s
KEEPALIVE_S = KEEPALIVE[0] + KEEPALIVE[1] * KEEPALIVE[2]
SLACK_S = 4  # timers, polling and a loaded machine
CLIENTS = 64


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    try:
        pair = netns_pair()
    except no_namespaces as e:
        print("skipped: %s" % e)
        return 77
    running = None
    held = []
    try:
        # Only keepalive may end the connections here.
        running = bench(M2BENCH, ["--host", netns_pair.SERVER, "--max-connections", str(CLIENTS),
                                  "--max-per-address", str(CLIENTS),
                                  "--first-request-timeout", "0", "--keepalive", ",".join(map(str, KEEPALIVE))],
                        prefix=pair.exec_prefix())
        check("open to that network, unauthenticated" in running.output(),
              "no warning that the bench listens beyond loopback:\n" + running.output())
        limit = KEEPALIVE_S + SLACK_S
        figures = clients_vanish(running, pair, CLIENTS, limit, held)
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
        pair.remove()
    check(status == 0, "m2-bench ended with status %d" % status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
