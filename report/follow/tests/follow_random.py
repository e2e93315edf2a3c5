"""m2-report --follow at random, on a PostgreSQL server of its own: random
sequences of station writes and edits (records appended one by one and by
the thousand, a half record, a cut at a record's end and inside one, an
Overwrite) on two files, interleaved with SIGKILLs of the follower (also in
the middle of an import) and restarts of the server. Whenever the follower
runs and the server is up, the database must come to hold, as each file's
newest file, exactly the records the file holds, with the devices that
m2-report --json counts in it, and a file that was never overwritten must
be one file in the database. Prints sequences, steps and mismatches.
    follow_random.py M2_REPORT WORKDIR [SEQUENCES [SEED]]"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

from line_db import Cluster, Follower, check, header, query, record

REPORT, WORK = (os.path.abspath(a) for a in sys.argv[1:3])
SEQUENCES = int(sys.argv[3]) if len(sys.argv) > 3 else 5
SEED = int(sys.argv[4]) if len(sys.argv) > 4 else 29


def records_of(data):
    """(line, dnum, verdict) of each record of a file, as the station writes them."""
    out = []
    for number, line in enumerate(data.split(b"\r\n"), 1):
        t = line.split()
        if len(t) == 9 and t[0] == b"d=" and t[8] in (b"OK", b"NG"):
            out.append((number, int(t[1]), t[8].decode()))
    return out


def stored(dest, path):
    """The records and devices of the newest file of path in the database, and how many files it is."""
    try:
        rows = query(dest, "SELECT id FROM datafile WHERE path = '%s' ORDER BY id" % path)
    except AssertionError:  # no tables yet
        rows = []
    if not rows:
        return None, None, 0
    newest = rows[-1][0]
    recs = [(int(a), int(b), c) for a, b, c in
            query(dest, "SELECT line, dnum, verdict FROM record WHERE file_id = %s ORDER BY seq" % newest)]
    devices = int(query(dest, "SELECT COUNT(*) FROM device WHERE file_id = %s" % newest)[0][0])
    return recs, devices, len(rows)


class Line:
    def __init__(self, rng, data, dest, cluster, work):
        self.rng, self.data, self.dest, self.cluster, self.work = rng, data, dest, cluster, work
        self.paths = [os.path.join(data, n + ".dat") for n in ("LINE1", "LINE2")]
        self.dnum = {p: 0 for p in self.paths}
        self.half = {p: b"" for p in self.paths}
        self.overwritten = {p: False for p in self.paths}
        self.follower = None
        self.up = True
        self.logs = 0

    def start(self):
        self.logs += 1
        self.follower = Follower(REPORT, [self.data], self.dest, "st1", os.path.join(self.work, "f%d.log" % self.logs))

    def kill(self):
        if self.follower:
            self.follower.stop(signal.SIGKILL)
            self.follower = None

    def rec(self, p):
        self.dnum[p] = 1 if self.rng.random() < 0.1 else self.dnum[p] + 1
        ok = self.rng.random() > 0.15
        return record(self.dnum[p], ok=ok, item2=round(self.rng.uniform(3.1, 4.4), 3))

    def write(self, p, data, mode="ab"):
        with open(p, mode) as f:
            f.write(data)

    def step(self):
        rng, p = self.rng, self.rng.choice(self.paths)
        what = rng.random()
        if not os.path.exists(p) or os.path.getsize(p) == 0:
            self.write(p, header(os.path.basename(p)[:-4]), "wb")
            return "start " + p
        data = open(p, "rb").read()
        recs = records_of(data)
        if what < 0.35:
            for _ in range(rng.randint(1, 3)):
                self.write(p, self.half[p] + self.rec(p))  # one open, write and close per record
                self.half[p] = b""
            return "append"
        if what < 0.42:
            self.write(p, self.half[p] + b"".join(self.rec(p) for _ in range(3000)))
            self.half[p] = b""
            if self.follower and rng.random() < 0.7:
                time.sleep(rng.uniform(0, 0.4))
                self.kill()
                return "3000 records, the follower killed while it imports them"
            return "3000 records"
        if what < 0.52:
            r = self.half[p] + self.rec(p)
            cut = rng.randint(len(self.half[p]) + 3, len(r) - 2)
            self.write(p, r[:cut])
            self.half[p] = r[cut:]
            return "half a record"
        if what < 0.70 and recs:
            lines = data.split(b"\r\n")
            number = rng.choice(recs)[0]
            end = sum(len(l) + 2 for l in lines[:number]) - 2
            inside = rng.random() < 0.5
            at = end - rng.randint(1, len(lines[number - 1]) - 4) if inside else end
            os.truncate(p, at)
            self.half[p] = b""
            # With no record left the file begins with none of those stored: a new file.
            self.overwritten[p] = self.overwritten[p] or not records_of(open(p, "rb").read())
            return "cut %s the record on line %d" % ("inside" if inside else "at the end of", number)
        if what < 0.80:
            with open(p, "wb") as f:
                f.write(header(os.path.basename(p)[:-4]))
            self.dnum[p] = 0
            self.half[p] = b""
            self.overwritten[p] = True
            for _ in range(rng.randint(0, 2)):
                self.write(p, self.rec(p))
            return "Overwrite"
        if what < 0.90:
            if self.follower:
                self.kill()
                return "follower killed"
            self.start()
            return "follower started"
        if self.up:
            self.cluster.stop()
            self.up = False
            return "server stopped"
        self.cluster.start()
        self.up = True
        return "server started"

    def settled(self):
        """Every file as the database should hold it, within a while; the first difference, else None."""
        deadline = time.monotonic() + 60
        while True:
            wrong = None
            for p in self.paths:
                if not os.path.exists(p):
                    continue
                want = records_of(open(p, "rb").read())
                got, devices, files = stored(self.dest, p)
                if got is None:
                    wrong = "%s: not in the database" % p
                elif got != want:
                    wrong = "%s: the database holds %r, the file %r" % (p, got[-5:], want[-5:])
                elif not self.overwritten[p] and files != 1:
                    wrong = "%s: %d files in the database for a file never overwritten" % (p, files)
                else:
                    out = subprocess.run([REPORT, "--json", p], capture_output=True, text=True)
                    counted = json.loads(out.stdout)["files"][0]["devices"]
                    if counted != devices:
                        wrong = "%s: %d devices in the database, %d by m2-report --json" % (p, devices, counted)
                if wrong:
                    break
            if not wrong or time.monotonic() > deadline:
                return wrong
            time.sleep(0.2)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    cluster = Cluster(os.path.join(WORK, "pg"))
    steps = mismatches = 0
    try:
        if cluster.skip:
            if os.environ.get("CI") == "true":
                raise AssertionError(cluster.skip)
            print("skipped: " + cluster.skip)
            return
        for n in range(SEQUENCES):
            rng = random.Random(SEED * 1000 + n)
            work = os.path.join(WORK, "seq%d" % n)
            data = os.path.join(work, "data")
            os.makedirs(data)
            line = Line(rng, data, cluster.database("seq%d" % n), cluster, work)
            line.start()
            told = []
            try:
                for _ in range(rng.randint(12, 20)):
                    told.append(line.step())
                    steps += 1
                    if line.follower and line.up and rng.random() < 0.6:
                        wrong = line.settled()
                        if wrong:
                            break
                else:
                    if not line.up:
                        cluster.start()
                        line.up = True
                    if not line.follower:
                        line.start()
                    wrong = line.settled()
                if wrong:
                    mismatches += 1
                    print("sequence %d: %s\n  after: %s" % (n, wrong, "; ".join(told)))
            finally:
                if not line.up:
                    cluster.start()
                if line.follower:
                    check(line.follower.stop() == 0, "exit status after SIGTERM")
    finally:
        cluster.close()
    print("sequences %d, steps %d, mismatches %d" % (SEQUENCES, steps, mismatches))
    check(mismatches == 0, "mismatches")
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
