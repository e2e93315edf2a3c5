"""What the follower tests share: queries on an SQLite file or a PostgreSQL
URI (through psql), a throwaway PostgreSQL cluster of their own, the
follower as a process, and data-file text as the station writes it."""
import os
import sqlite3
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))

HEADER = ("Test Item : M2 \r\nTest Mode : PROD \r\nData file : data\\{name}.dat \r\n\r\n"
          "  1         Supply Voltage        V    24.800   24.600 \r\n"
          "  2         Input Current         mA    4.500    3.000 \r\n"
          "  3         DC Voltage            V    11.000    6.000 \r\n"
          "  4         DC Voltage            V     3.300    2.300 \r\n"
          "  5         Osc Frequency        MHZ  450.000  430.000 \r\n"
          "  6         Signal                mV   50.000   20.000 \r\n\r\n")


def header(name):
    return HEADER.format(name=name).encode()


def record(dnum, ok=True, item2=3.85):
    values = [24.7, item2 if ok else 4.62, 8.2, 2.75, 440.125, 31.4]
    return ("\r\n d=%6d " % dnum + "".join(" %7.3f " % v for v in values) + ("    OK" if ok else "    NG")).encode()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def query(dest, sql):
    """Rows of text values; None for NULL."""
    if dest.startswith("postgresql://"):
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-P", "null=\\N", "-v", "ON_ERROR_STOP=1",
                              dest, "-c", sql], capture_output=True, text=True)
        check(out.returncode == 0, "psql: %s" % out.stderr)
        return [tuple(None if c == "\\N" else c for c in line.split("\t")) for line in out.stdout.splitlines()]
    with sqlite3.connect(dest) as c:
        return [tuple(None if v is None else str(v) for v in row) for row in c.execute(sql).fetchall()]


def scalar(dest, sql):
    return query(dest, sql)[0][0]


def wait_until(what, condition, timeout=10.0, every=0.02):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(every)


class Cluster:
    """A PostgreSQL server of the test's own (pg_cluster.sh), which it may stop and start."""

    def __init__(self, state):
        self.state = state
        subprocess.run([os.path.join(HERE, "..", "..", "db", "tests", "pg_cluster.sh"), "start", state], check=True, stdout=subprocess.DEVNULL)
        skip = os.path.join(state, "skip")
        self.skip = open(skip).read().strip() if os.path.exists(skip) else ""
        if not self.skip:
            self.uri = open(os.path.join(state, "uri")).read().strip()
            self.bin = open(os.path.join(state, "bin")).read().strip()
            self.dir = open(os.path.join(state, "cluster")).read().strip()

    def database(self, name):
        query(self.uri, "CREATE DATABASE " + name)
        return self.uri.rsplit("/", 1)[0] + "/" + name

    def _ctl(self, *args):
        cmd = [os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "data"), "-w"] + list(args)
        if os.getuid() == 0:
            user = "postgres" if subprocess.run(["id", "-u", "postgres"], capture_output=True).returncode == 0 else "nobody"
            cmd = ["runuser", "-u", user, "--"] + cmd
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)

    def stop(self):
        self._ctl("-m", "fast", "stop")

    def start(self):
        # The port and socket folder as the cluster was made with them.
        port = self.uri.rsplit(":", 1)[1].split("/")[0]
        self._ctl("-l", os.path.join(self.dir, "server.log"), "-o",
                  "-c listen_addresses=127.0.0.1 -p %s -k %s -c fsync=off" % (port, self.dir), "start")

    def close(self):
        subprocess.run([os.path.join(HERE, "..", "..", "db", "tests", "pg_cluster.sh"), "stop", self.state], check=False)


class Follower:
    def __init__(self, report, folders, dest, station, log):
        self.log = log
        self.out = open(log, "ab")
        self.proc = subprocess.Popen([report, "--follow"] + folders + ["--db", dest, "--station", station],
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log) as f:
            return f.read()

    def stop(self, sig=None):
        if sig is None:
            self.proc.terminate()
        else:
            self.proc.send_signal(sig)
        status = self.proc.wait(timeout=60)
        self.out.close()
        return status
