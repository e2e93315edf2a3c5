"""m2-report --follow on SQLite and on a PostgreSQL server of its own: files
already there and new ones, records as they are written, a record cut short,
an Overwrite, two followers on one folder by mistake, a follower killed in
the middle of a large file, what else lands in a data folder, a role with
no connection slot left, and the refusals (a URI that does not parse, a
login refused, folders that cannot be followed, a server that is down).
    follow_test.py M2_REPORT M2_REPORT_LOT WORKDIR"""
import os
import shutil
import signal
import subprocess
import sys
import time

from line_db import HERE, Cluster, Follower, check, header, query, record, scalar, wait_until

REPORT, LOT, WORK = (os.path.abspath(a) for a in sys.argv[1:4])


def counts(dest):
    return tuple(int(scalar(dest, "SELECT COUNT(*) FROM " + t)) for t in ("datafile", "record", "measurement", "device"))


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def live_follow(dest, work):
    """Two followers on the same folder, as by mistake: every record once."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    subprocess.run([LOT, os.path.join(data, "OLD.dat"), "40", "3"], check=True)
    followers = [Follower(REPORT, [data], dest, "st1", os.path.join(work, "f%d.log" % i)) for i in range(2)]
    try:
        wait_until("the file already there", lambda: os.path.exists(dest) or dest.startswith("postgresql"))
        wait_until("the file already there", lambda: counts(dest)[1] == 40 if tables(dest) else False)
        check(scalar(dest, "SELECT COUNT(*) FROM record WHERE live = 1") == "0",
              "records already in the file marked as imported live")

        line = os.path.join(data, "LINE1.dat")
        with open(line, "wb") as f:
            f.write(header("LINE1"))
        append(line, record(1))
        wait_until("a new file's first record", lambda: counts(dest)[1] == 41)
        rec = record(2, ok=False)
        append(line, rec[:30])
        time.sleep(0.5)
        check(counts(dest)[1] == 41, "a record cut short was imported")
        append(line, rec[30:])
        wait_until("the rest of the record", lambda: counts(dest)[1] == 42)
        rows = query(dest, "SELECT r.dnum, r.verdict, r.live, f.station FROM record r JOIN datafile f ON f.id = r.file_id "
                           "WHERE f.path LIKE '%LINE1.dat' ORDER BY r.seq")
        check(rows == [("1", "OK", "1", "st1"), ("2", "NG", "1", "st1")], "records of LINE1: %r" % rows)

        # Overwrite at the station: emptied, a fresh header, then the same
        # first record as before, which only the follower can tell from an older copy.
        with open(line, "wb") as f:
            pass
        wait_until("the emptied file seen", lambda: scalar(dest, "SELECT MAX(emptied) FROM datafile") == "1")
        with open(line, "wb") as f:
            f.write(header("LINE1"))
        append(line, record(1))
        append(line, record(7))
        wait_until("the overwritten file", lambda: counts(dest)[1] == 44)
        check(counts(dest)[0] == 3, "files: %r" % (counts(dest),))
        time.sleep(0.3)
        check(counts(dest)[:3] == (3, 44, 264), "counts at the end: %r" % (counts(dest),))
        devices = scalar(dest, "SELECT COUNT(*) FROM device d JOIN datafile f ON f.id = d.file_id WHERE f.path LIKE '%LINE1.dat'")
        check(devices == "4", "devices of the two LINE1 files: %s" % devices)
    finally:
        statuses = [f.stop() for f in followers]
    check(statuses == [0, 0], "exit statuses after SIGTERM: %r" % statuses)
    check("imported as file" in followers[0].text() + followers[1].text(), "no import told")


def bytes_read(proc):
    with open("/proc/%d/io" % proc.pid) as io:
        return int(next(l for l in io if l.startswith("rchar:")).split()[1])


def one_read_per_write(dest, work):
    """Each station write is imported once (its modify and close events give
    one import), and a file refused for its beginning is not read again as
    it grows: ten appends to a large headerless file read a few of its first
    bytes each, where reading it again takes a buffer of 1 MiB each time."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    junk = os.path.join(data, "JUNK.dat")
    with open(junk, "wb") as f:
        f.write(b"no header here, only text\r\n" * 400000)
    line = os.path.join(data, "LINE1.dat")
    with open(line, "wb") as f:
        f.write(header("LINE1"))
    f = Follower(REPORT, [data], dest, "st1", os.path.join(work, "once.log"))
    try:
        wait_until("the refusal", lambda: "JUNK.dat: not imported" in f.text(), timeout=60)
        time.sleep(0.3)
        first = bytes_read(f.proc)
        for i in range(10):
            append(junk, b"more text\r\n" * 1000)
            time.sleep(0.1)
        appends = bytes_read(f.proc) - first
        for d in range(1, 6):
            with open(line, "ab") as out:  # one open, write and close per record, as the station does
                out.write(record(d))
            wait_until("record %d" % d, lambda: tables(dest) and counts(dest)[1] == d)
            time.sleep(0.2)
        check(appends < 2 << 20, "ten appends to a refused file read %d bytes" % appends)
    finally:
        check(f.stop() == 0, "exit status after SIGTERM")
    text = f.text()
    check(text.count("LINE1.dat: 1 new records added") == 5, "imports of LINE1: %r" % text)
    check("nothing new" not in text, "a write imported twice: %r" % text)
    check(text.count("JUNK.dat: not imported") == 1, "the refusal told other than once: %r" % text)


def turns(cluster, work):
    """Each station's imports take their own turn: while one station's turn is
    held (here by the owner's session), another station's records arrive at
    once, the waiting follower says nothing and ends at once on SIGTERM."""
    dest = cluster.database("turns")
    folders = []
    for name in ("a", "b"):
        folders.append(os.path.join(work, name))
        os.makedirs(folders[-1])
        with open(os.path.join(folders[-1], "LINE1.dat"), "wb") as f:
            f.write(header("LINE1") + record(1))
    subprocess.run([REPORT, "--quiet", "--db", dest, "--station", "sta", os.path.join(folders[0], "LINE1.dat")],
                   check=True)
    holder = subprocess.Popen(["psql", "-X", "-q", dest], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    holder.stdin.write(b"BEGIN; SELECT * FROM import_station WHERE station = 'sta' FOR UPDATE;\n")
    holder.stdin.flush()
    wait_until("the turn held", lambda: scalar(
        dest, "SELECT COUNT(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
              "WHERE c.relname = 'import_station' AND l.mode = 'RowShareLock' AND l.granted") == "1")
    waiting = Follower(REPORT, [folders[0]], dest, "sta", os.path.join(work, "a.log"))
    other = Follower(REPORT, [folders[1]], dest, "stb", os.path.join(work, "b.log"))
    try:
        append(os.path.join(folders[0], "LINE1.dat"), record(2))
        started = time.monotonic()
        wait_until("the other station's record", lambda: scalar(
            dest, "SELECT COUNT(*) FROM record r JOIN datafile f ON f.id = r.file_id WHERE f.station = 'stb'") == "1")
        for d in range(2, 5):
            append(os.path.join(folders[1], "LINE1.dat"), record(d))
            wait_until("the other station's record %d" % d, lambda: scalar(
                dest, "SELECT COUNT(*) FROM record r JOIN datafile f ON f.id = r.file_id WHERE f.station = 'stb'")
                == str(d), timeout=5)
        check(time.monotonic() - started < 20, "the other station waited")
        time.sleep(1)
        stopped = time.monotonic()
        check(waiting.stop() == 0, "exit status of the waiting follower after SIGTERM")
        check(time.monotonic() - stopped < 2, "the waiting follower took %.1f s to end" % (time.monotonic() - stopped))
    finally:
        if other.proc.poll() is None:
            other.stop()
        holder.stdin.close()
        holder.wait(timeout=20)
    check(scalar(dest, "SELECT COUNT(*) FROM record r JOIN datafile f ON f.id = r.file_id WHERE f.station = 'sta'") == "1",
          "the held station's record went in")
    check("cannot be reached" not in waiting.text() and "not imported" not in waiting.text(),
          "the wait for the turn was told: %r" % waiting.text())


def tables(dest):
    try:
        query(dest, "SELECT 1 FROM record LIMIT 1")
        return True
    except Exception:
        return False


def killed_follower(dest, work):
    """SIGKILL in the middle of a large file: after the restart, every record once."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    big = os.path.join(data, "BIG.dat")
    subprocess.run([LOT, big, "100000", "5"], check=True)
    f = Follower(REPORT, [data], dest, "st1", os.path.join(work, "kill.log"))
    # Catching up commits in chunks of 20000 records: a kill loses one at most.
    wait_until("the first chunk", lambda: tables(dest) and counts(dest)[1] >= 20000, timeout=120)
    f.stop(signal.SIGKILL)
    got = counts(dest)[1]
    check(got % 20000 == 0 and got > 0, "a killed follower left %d records" % got)
    append(big, record(65000))
    f = Follower(REPORT, [data], dest, "st1", os.path.join(work, "kill2.log"))
    try:
        wait_until("the file after the restart", lambda: tables(dest) and counts(dest)[1] == 100001, timeout=120)
    finally:
        check(f.stop() == 0, "exit status after SIGTERM")
    check(counts(dest)[:3] == (1, 100001, 600006), "counts: %r" % (counts(dest),))


def hostile_files(dest, work):
    """What lands in a data folder besides the station's files: a FIFO and a
    link to /dev/zero (not followed, told once, no CPU spent), a link to a
    file elsewhere (followed, its target's appends seen), and text joined
    onto the last record's line (told with its line; later records go on)."""
    data = os.path.join(work, "data")
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(data)
    os.makedirs(elsewhere)
    os.mkfifo(os.path.join(data, "FIFO.dat"))
    os.symlink("/dev/zero", os.path.join(data, "ZERO.dat"))
    target = os.path.join(elsewhere, "LINK.txt")
    with open(target, "wb") as f:
        f.write(header("LINK") + record(1))
    os.symlink(target, os.path.join(data, "LINK.dat"))
    line = os.path.join(data, "LINE1.dat")
    with open(line, "wb") as f:
        f.write(header("LINE1") + record(1) + record(2))
    f = Follower(REPORT, [data], dest, "st1", os.path.join(work, "hostile.log"))
    try:
        wait_until("the files already there", lambda: tables(dest) and counts(dest)[1] == 3)
        append(target, record(2))
        wait_until("an append to the link's target", lambda: counts(dest)[1] == 4)
        append(line, b"note\n")
        append(line, record(3))
        wait_until("the record after the note", lambda: counts(dest)[1] == 5)
        os.unlink(os.path.join(data, "ZERO.dat"))
        os.symlink("/dev/zero", os.path.join(data, "ZERO.dat"))
        append(line, record(4))
        wait_until("the next record", lambda: counts(dest)[1] == 6)
        with open("/proc/%d/stat" % f.proc.pid) as st:
            ticks = sum(int(v) for v in st.read().rsplit(")", 1)[1].split()[11:13])
        check(ticks < os.sysconf("SC_CLK_TCK") * 2, "the follower spent %d ticks of CPU" % ticks)
        check(f.proc.poll() is None, "the follower ended: " + f.text())
    finally:
        check(f.stop() == 0, "exit status after SIGTERM")
    text = f.text()
    for name in ("FIFO.dat", "ZERO.dat"):
        check(text.count(name + ": not followed: not a regular file") == 1, "%s told other than once: %r" % (name, text))
    check(text.count("LINE1.dat: line 14: text joined onto this line's record") == 1, "the joined text: %r" % text)
    lines = [int(r[0]) for r in query(dest, "SELECT r.line FROM record r JOIN datafile f ON f.id = r.file_id "
                                            "WHERE f.path LIKE '%LINE1.dat' ORDER BY r.seq")]
    check(lines == [13, 14, 16, 17], "the lines of LINE1's records: %r" % lines)
    if not dest.startswith("postgresql://"):
        check(scalar(dest, "PRAGMA journal_mode") == "wal", "the SQLite file is not in WAL mode")


def passing_states(cluster, work):
    """A server state that passes is waited out: here an importer role with no
    connection slot left, which the owner then gives it, and then writes that
    fail while connecting works. The role has only what the import needs
    (line_roles.sql), on tables the owner made."""
    dest = cluster.database("passing")
    data = os.path.join(work, "data")
    os.makedirs(data)
    subprocess.run([LOT, os.path.join(data, "A.dat"), "10", "1"], check=True)
    subprocess.run([REPORT, "--quiet", "--db", dest, "--station", "st0", os.path.join(data, "A.dat")], check=True)
    query(dest, open(os.path.join(HERE, "..", "..", "queries", "line_roles.sql")).read())
    query(dest, "ALTER ROLE m2_import CONNECTION LIMIT 0")
    importer = dest.replace("postgres@", "m2_import@")
    waited_out(dest, data, importer, "st1", work, 2,
               lambda: query(dest, "ALTER ROLE m2_import CONNECTION LIMIT -1"))

    # A state that lets the follower connect but fails each write, as a full
    # disk does: here each import waits on the stations' turns, all held by
    # the owner's session, until its statement times out.
    query(dest, "ALTER ROLE m2_import SET statement_timeout = '100ms'")
    holder = subprocess.Popen(["psql", "-X", "-q", dest], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    holder.stdin.write(b"BEGIN; LOCK TABLE import_station IN EXCLUSIVE MODE;\n")
    holder.stdin.flush()
    wait_until("the lock held", lambda: scalar(
        dest, "SELECT COUNT(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
              "WHERE c.relname = 'import_station' AND l.mode = 'ExclusiveLock' AND l.granted") == "1")

    def release():
        holder.stdin.close()
        holder.wait(timeout=20)
    text = waited_out(dest, data, importer, "st2", work, 4, release)
    check("statement timeout" in text, "the failing writes told: %r" % text)


def waited_out(dest, data, importer, station, work, seconds, release):
    """A follower that cannot import yet: it waits, release() lets it, and
    the wait and its end are each told once."""
    f = Follower(REPORT, [data], importer, station, os.path.join(work, station + ".log"))
    try:
        time.sleep(seconds)
        check(f.proc.poll() is None, "the follower gave up: " + f.text())
        release()
        wait_until("the import once it can", lambda: scalar(
            dest, "SELECT COUNT(*) FROM record r JOIN datafile f ON f.id = r.file_id WHERE f.station = '%s'"
            % station) == "10", timeout=20)
    finally:
        check(f.stop() == 0, "exit status after SIGTERM")
    text = f.text()
    check(text.count("cannot be reached") == 1 and text.count("reachable again") == 1, "the wait told: %r" % text)
    return text


def refused(args, want, work, name):
    log = os.path.join(work, name + ".log")
    with open(log, "wb") as out:
        status = subprocess.run([REPORT, "--follow"] + args, stdout=out, stderr=subprocess.STDOUT, timeout=20).returncode
    text = open(log).read()
    check(status == 2, "%s: exit status %d, not 2: %s" % (name, status, text))
    check(want in text, "%s: %r not in %r" % (name, want, text))
    check("s3cret" not in text, "%s: the password is shown: %s" % (name, text))
    return text


def refusals(work, cluster):
    data = os.path.join(work, "data")
    os.makedirs(data)
    subprocess.run([LOT, os.path.join(data, "A.dat"), "10", "1"], check=True)
    lite = os.path.join(work, "line.sqlite")
    missing = os.path.join(work, "nowhere")
    refused([missing, "--db", lite], "data folder %s: No such file or directory" % missing, work, "missing")
    plain = os.path.join(data, "A.dat")
    refused([data, plain, "--db", lite], "data folder %s: not a folder" % plain, work, "not_a_folder")
    if os.getuid() != 0:
        closed = os.path.join(work, "closed")
        os.makedirs(closed, mode=0)
        refused([closed, "--db", lite], "cannot be read: Permission denied", work, "unreadable")
    check(not os.path.exists(lite), "the database was created for a follower that did not start")
    refused([data, "--db", "postgresql://me:s3cret@127.0.0.1/line?colour=blue"], "the URI does not parse", work, "uri")
    refused([data, "--db", "postgresql://me:s3cret@127.0.0.1:notaport/line"], "the port \"notaport\" is not a number", work, "port")
    refused([data, "--db", os.path.join(missing, "line.sqlite")], "unable to open database file", work, "sqlite_folder")
    refused([data, "--db", "host=db user=me password=s3cret"], "neither a postgresql:// URI nor an SQLite file", work,
            "keywords")
    check(not os.path.exists("host=db user=me password=s3cret"), "a file named after the connection string")
    if cluster:
        dest = cluster.database("refusals")
        refused([data, "--db", dest.replace("postgres@", "nosuchrole:s3cret@")], "cannot connect", work, "login")
        check(not tables(dest), "tables made by a refused follower")

    # A server that is down: the follower waits, tells it once, and stops on SIGTERM.
    f = Follower(REPORT, [data], "postgresql://nobody:s3cret@127.0.0.1:1/line", "st1", os.path.join(work, "down.log"))
    time.sleep(2.5)
    check(f.proc.poll() is None, "the follower gave up on a server that is down: " + f.text())
    check(f.stop() == 0, "exit status after SIGTERM")
    text = f.text()
    check(text.count("cannot be reached") == 1, "the outage told other than once: %r" % text)
    check("records wait in the files" in text and "s3cret" not in text, "notice: %r" % text)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    cluster = Cluster(os.path.join(WORK, "pg"))
    try:
        if cluster.skip:
            if os.environ.get("CI") == "true":
                raise AssertionError(cluster.skip)
            print("PostgreSQL part skipped: " + cluster.skip)
        dests = [("sqlite", lambda w: os.path.join(w, "line.sqlite"))]
        if not cluster.skip:
            dests.append(("postgres", lambda w: cluster.database(os.path.basename(w).replace("-", "_"))))
        for name, make in dests:
            for case in (live_follow, killed_follower, hostile_files, one_read_per_write):
                work = os.path.join(WORK, "%s_%s" % (name, case.__name__))
                os.makedirs(work)
                case(make(work), work)
        if not cluster.skip:
            work = os.path.join(WORK, "passing")
            os.makedirs(work)
            passing_states(cluster, work)
            work = os.path.join(WORK, "turns")
            os.makedirs(work)
            turns(cluster, work)
        work = os.path.join(WORK, "refusals")
        os.makedirs(work)
        refusals(work, None if cluster.skip else cluster)
    finally:
        cluster.close()
    shutil.rmtree(WORK, ignore_errors=True)
    print("follower: passed")


if __name__ == "__main__":
    main()
