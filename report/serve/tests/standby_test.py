"""The dashboard on a PostgreSQL hot standby: a primary of the test's own,
a standby streaming from it (both on loopback), the records imported into
the primary and the dashboard reading the standby, where no NOTIFY comes.
Each record committed on the primary shows on the dashboard within 1 s;
prints the times (median, worst). --from the standby gives the figures of
--json on the file. Without PostgreSQL the test is skipped
(status 77), except in CI.
    standby_test.py M2_REPORT WORKDIR"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from serve_util import Server, free_port  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "follow", "tests"))
from line_db import Cluster, check, header, query, record, wait_until  # noqa: E402

REPORT, WORK = (os.path.abspath(a) for a in sys.argv[1:3])
ROUNDS = 8


def owner_cmd(cmd):
    """The command as the servers' owner: PostgreSQL refuses to run as root."""
    if os.getuid() != 0:
        return cmd
    user = "postgres" if subprocess.run(["id", "-u", "postgres"], capture_output=True).returncode == 0 else "nobody"
    return ["runuser", "-u", user, "--"] + cmd


class Standby:
    """A hot standby of the primary, made by pg_basebackup, on a port of its own."""

    def __init__(self, primary):
        self.bin = primary.bin
        self.dir = tempfile.mkdtemp(prefix="m2pg-standby.")
        if os.getuid() == 0:
            os.chmod(self.dir, 0o755)
            shutil.chown(self.dir, "postgres" if subprocess.run(["id", "-u", "postgres"], capture_output=True)
                         .returncode == 0 else "nobody")
        port = primary.uri.rsplit(":", 1)[1].split("/")[0]
        subprocess.run(owner_cmd([os.path.join(self.bin, "pg_basebackup"), "-h", "127.0.0.1", "-p", port, "-U", "postgres",
                                  "-D", os.path.join(self.dir, "data"), "-R", "-X", "stream", "-c", "fast"]), check=True)
        self.started = False
        for _ in range(10):
            self.port = free_port()
            r = subprocess.run(owner_cmd([os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "data"), "-w",
                                          "-l", os.path.join(self.dir, "server.log"), "-o",
                                          "-c listen_addresses=127.0.0.1 -p %d -k %s -c fsync=off -c hot_standby=on"
                                          % (self.port, self.dir), "start"]), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                self.started = True
                break
        check(self.started, "the standby did not start: " + open(os.path.join(self.dir, "server.log")).read())
        self.uri = "postgresql://postgres@127.0.0.1:%d/line" % self.port

    def close(self):
        if self.started:
            subprocess.run(owner_cmd([os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "data"), "-w",
                                      "-m", "fast", "stop"]), stdout=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def records_on(server):
    d = json.loads(server.get("/api/line")[2])
    return sum(s["records"] for s in d["stations"])


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    primary = Cluster(os.path.join(WORK, "pg"))
    standby, server = None, None
    try:
        if primary.skip:
            if os.environ.get("CI") == "true":
                raise AssertionError(primary.skip)
            print("SKIP: " + primary.skip)
            sys.exit(77)
        dest = primary.database("line")
        path = os.path.join(WORK, "LINE.dat")
        records = [record(d, ok=d % 5 != 0) for d in range(1, 21)]
        with open(path, "wb") as f:
            f.write(header("LINE").rstrip(b"\r\n") + b"\r\n\r\n" + b"".join(records))

        def import_now():
            subprocess.run([REPORT, "--quiet", "--db", dest, "--station", "st1", path], check=True,
                           stdout=subprocess.DEVNULL)
        import_now()
        standby = Standby(primary)
        wait_until("the records on the standby", lambda: query(standby.uri, "SELECT COUNT(*) FROM record")[0][0] == "20", 20)
        check(query(standby.uri, "SELECT pg_is_in_recovery()")[0][0] == "t", "the standby is not in recovery")
        server = Server(REPORT, standby.uri, os.path.join(WORK, "serve.log"))
        wait_until("the line on the dashboard of the standby", lambda: records_on(server) == 20, 20)
        took = []
        for n in range(ROUNDS):
            with open(path, "ab") as f:
                f.write(record(21 + n, ok=n % 3 != 0))
            import_now()
            committed = time.monotonic()
            wait_until("record %d on the dashboard of the standby" % (21 + n), lambda: records_on(server) == 21 + n, 10,
                       every=0.01)
            took.append(time.monotonic() - committed)
        print("a record committed on the primary shown by the dashboard of the standby after %.0f ms median, %.0f ms "
              "worst over %d records" % (1000 * statistics.median(took), 1000 * max(took), ROUNDS))
        check(max(took) < 1, "a record took %.2f s to show on the standby's dashboard" % max(took))
        # --from reads a standby as it reads the primary: the same figures.
        from_standby = subprocess.run([REPORT, "--from", standby.uri, "--json"], capture_output=True, check=True).stdout
        from_file = subprocess.run([REPORT, "--json", path], capture_output=True, check=True).stdout
        check(json.loads(from_standby)["total"] == json.loads(from_file)["total"],
              "--from the standby and --json of the file differ")
        log = open(server.log).read()
        check("LISTEN" not in log and "error" not in log.lower(), "the server on the standby said: " + log)
    finally:
        if server and server.proc.poll() is None:
            check(server.stop() == 0, "the server did not end cleanly")
        if standby:
            standby.close()
        primary.close()
    print("standby test: passed")


main()
