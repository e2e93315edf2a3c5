"""The built station refuses a bad start with a message and status 1, before
it touches the terminal: a clock scale that is no number or negative, a
clock other than real time with a real GPIB board or real ports, a misspelt
PLATFORM.INI section or key, a list with an empty entry, and no terminal at
all, and an instrument whose *IDN? does not match its IEEE488.INI pattern.
Every PLATFORM.INI key that m2.ini(5) documents is accepted, and *IDN? is
asked only where a pattern is set."""
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from tmux_session import Session, check

M2 = os.path.abspath(sys.argv[1])
M2_BENCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None

REFUSED = 3
NEEDS_SIMULATION = "needs both the GPIB board and the ports simulated"
REAL_BOARD = "[GPIB0]\nBOARD = vxi11\nADDRESS = 127.0.0.1:1\n"
REAL_PORTS = "[ports]\nbackend = modbus\nhost = 127.0.0.1\nport = 1\n"

# (PLATFORM.INI, IEEE488.INI, what the message must say)
CASES = [
    ("[clock]\nscale = -1\n", "", "scale = -1"),
    ("[clock]\nscale = fast\n", "", "not a number"),
    ("[clock]\nscale = inf\n", "", "scale = inf"),
    ("", "", "terminal"),
    # A virtual or accelerated clock only with a bench simulated throughout.
    ("[clock]\nscale = 0\n", REAL_BOARD, NEEDS_SIMULATION),
    ("[clock]\nscale = 0.5\n" + REAL_PORTS, "", NEEDS_SIMULATION),
    ("[clock]\nscale = 1\n" + REAL_PORTS, REAL_BOARD, "terminal"),
    # Misspelt sections and keys are named, not ignored.
    ("[clock]\nscael = 0\n", "", "PLATFORM.INI [clock] scael: unknown key"),
    ("[bench]\nsilnet = dmm\n", "", "PLATFORM.INI [bench] silnet: unknown key"),
    ("[bench]\nitem7 = 1\n", "", "[bench] item7: unknown key"),
    ("[bnech]\nsilent = dmm\n", "", "unknown section [bnech]"),
    ("[trace]\nfiel = trace.txt\n", "", "[trace] fiel: unknown key"),
    ("[speaker]\nbackedn = none\n", "", "[speaker] backedn: unknown key"),
    ("[ports]\nbakcend = sim\n", "", "[ports] bakcend: unknown key"),
    ("[bench]\nitem1 = 1,,2\n", "", "item1 = 1,,2: entry 2 is empty"),
    ("[bench]\nsilent = dmm,\n", "", "silent = dmm,: entry 2 is empty"),
    # A swapped instrument, and one that does not answer, stop the start;
    # matching ones (in either case) let it go on to the terminal.
    ("", "[GPIB0]\nIDN22 = *,34401A,*\n",
     'IEEE488.INI IDN22 = *,34401A,*: address 22 is "M2 BENCH,MULTIMETER,0,1", which does not match'),
    ("", "[CONFIG]\nIDN2 = M2 BENCH,COUNTER,*\n[GPIB0]\nIDN5 = *MULTIMETER*\n",
     'IDN5 = *MULTIMETER*: address 5 is "M2 BENCH,POWER SUPPLY,0,1"'),
    ("[bench]\nsilent = dmm\n", "[GPIB0]\nTIMEOUT = 0.2\nIDN22 = M2*\n",
     "IDN22 = M2*: address 22 did not answer *IDN?"),
    ("", "[GPIB0]\nIDN22 = m2 bench,multimeter,?,1\nIDN5 = *POWER SUPPLY*\nIDN2 = *\n", "terminal"),
    ("", "[GPIB0]\nRESOURCE5 = TCPIP::127.0.0.1:1::INSTR\n", "terminal"),
    ("[clock]\nscale = 0\n", "[GPIB0]\nRESOURCE22 = TCPIP::127.0.0.1::1::SOCKET\n", NEEDS_SIMULATION),
    ("[clock]\nscale = 0\n", "[GPIB0]\nRESOURCE22 = GPIB::3\n", "terminal"),
    ("", "[GPIB0]\nRESOURCE22 = TCPIP::127.0.0.1::SOCKET\n", "RESOURCE22 = TCPIP::127.0.0.1::SOCKET"),
]

# A valid value for every PLATFORM.INI key that m2.ini(5) documents.
DOCUMENTED = {
    "clock": {"scale": "1"},
    "speaker": {"backend": "none", "device": "/dev/null"},
    "ports": {"backend": "sim", "host": "127.0.0.1", "port": "502", "unit": "1", "coil_offset": "0",
              "input_offset": "0", "timeout_ms": "1000"},
    "bench": {"item1": "24.7", "item2": "0.00385", "item3": "8.5", "item4": "2.73", "item5": "440125000",
              "item6": "0.027", "silent": "counter", "absent": "counter", "latency_ms": "0", "profile": "lot",
              "seed": "1", "yield": "0.9", "resistance": "1000", "handler": "0x01, 0"},
    "trace": {"file": "trace.txt"},
}


def manual_keys():
    """The (section, key) pairs of m2.ini(5)'s PLATFORM.INI part, read from its
    source: the entries under each [section] heading."""
    page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "m2.ini.5.md")
    keys, part, section = set(), None, None
    with open(page) as f:
        for line in f:
            if line.startswith("# "):
                part = line[2:].strip()
            heading = re.match(r"^## \[(\w+)\]", line)
            if heading:
                section = heading.group(1)
            entry = re.match(r"^\*\*(\w+)\*\*(?: \.\. \*\*(\w+)\*\*)? = ", line)
            if part == "PLATFORM.INI" and section and entry:
                names = [entry.group(1)]
                if entry.group(2):  # item1 .. item6
                    stem = names[0].rstrip("0123456789")
                    first, last = int(names[0][len(stem):]), int(entry.group(2)[len(stem):])
                    names = ["%s%d" % (stem, n) for n in range(first, last + 1)]
                keys.update((section, name) for name in names)
    return keys


def documented_file():
    listed = {(section, key) for section, keys in DOCUMENTED.items() for key in keys}
    in_manual = manual_keys()
    if listed != in_manual:
        raise AssertionError("m2.ini(5) documents %s, this test lists %s" %
                             (sorted(in_manual - listed), sorted(listed - in_manual)))
    return "".join("[%s]\n" % section + "".join("%s = %s\n" % kv for kv in keys.items())
                   for section, keys in DOCUMENTED.items())


def main():
    # Every documented key gets past the settings check to the terminal.
    for ini, gpib_ini, expected in CASES + [(documented_file(), "", "terminal")]:
        with tempfile.TemporaryDirectory() as run:
            with open(os.path.join(run, "PLATFORM.INI"), "w") as f:
                f.write(ini)
            if gpib_ini:
                with open(os.path.join(run, "IEEE488.INI"), "w") as f:
                    f.write(gpib_ini)
            env = dict(os.environ)
            env.pop("TERM", None)
            result = subprocess.run([M2], cwd=run, stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=20, env=env)
            if result.returncode != REFUSED:
                raise AssertionError("%r: exit status %d, expected %d" % (ini, result.returncode, REFUSED))
            if expected not in result.stderr:
                raise AssertionError("%r: message %r lacks %r" % (ini, result.stderr, expected))
    check_identity_asked_only_with_pattern()
    for term in ("linux", "xterm"):
        check_refused_speaker(term)
    check_privileges_given_up()
    check_lock_file_of_another_user()
    if M2_BENCH:
        check_bench()
    print("start-up refusals: passed")


def check_identity_asked_only_with_pattern():
    """Traced, a start without IDNn keys sends nothing on the bus before the
    terminal is opened; with one, *IDN? to that address alone."""
    for gpib_ini, expected in (("", []), ("[GPIB0]\nIDN22 = M2*\n", ["gpib-send\t22\t*IDN?\t0"])):
        with tempfile.TemporaryDirectory() as run:
            with open(os.path.join(run, "PLATFORM.INI"), "w") as f:
                f.write("[trace]\nfile = trace.txt\n")
            with open(os.path.join(run, "IEEE488.INI"), "w") as f:
                f.write(gpib_ini)
            env = dict(os.environ)
            env.pop("TERM", None)
            subprocess.run([M2], cwd=run, stdin=subprocess.DEVNULL, capture_output=True, timeout=20, env=env)
            with open(os.path.join(run, "trace.txt")) as f:
                sends = [line.rstrip("\n").split("\t", 1)[1] for line in f if "\tgpib-send\t" in line]
            check(sends == expected, "IEEE488.INI %r: sends %r, expected %r" % (gpib_ini, sends, expected))


def check_refused_speaker(term):
    missing = "/dev/input/no-such-speaker"
    with tempfile.TemporaryDirectory() as run:
        with open(os.path.join(run, "PLATFORM.INI"), "w") as f:
            f.write("[speaker]\nbackend = pcspkr\ndevice = %s\n" % missing)
        # The shell stays while the screen is read: a dead pane's notice
        # would scroll the top row away.
        status_file = os.path.join(run, "refused.status")
        session = Session('"%s"; echo $? > %s; sleep 10' % (M2, status_file), run, cols=80, rows=25, term=term)
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(status_file) or not open(status_file).read().strip():
                check(time.monotonic() < deadline, "%s: the station did not end" % term)
                time.sleep(0.05)
            status = int(open(status_file).read())
            rows = [row for row in session.text() if row.strip()]
        finally:
            session.close()
    expected = "m2: PLATFORM.INI [speaker] backend = pcspkr: cannot open %s: No such file or directory" % missing
    check(status == REFUSED, "%s: a refused speaker exits with %d, expected %d" % (term, status, REFUSED))
    check("".join(rows) == expected, "%s: the terminal shows %r, expected only %r" % (term, rows, expected))


def check_privileges_given_up():
    """Started set-user-ID root (real user nobody, effective root), the
    station opens the files of its run folder as its real user: the lock
    file and the trace are nobody's. Only as root, where setpriv can start
    it so."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return
    nobody = 65534
    with tempfile.TemporaryDirectory() as run:
        os.chmod(run, 0o777)
        with open(os.path.join(run, "PLATFORM.INI"), "w") as f:
            f.write("[trace]\nfile = trace.txt\n")
        result = subprocess.run(["setpriv", "--ruid=%d" % nobody, "--rgid=%d" % nobody, "--clear-groups", M2],
                                cwd=run, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        check(result.returncode == REFUSED and "terminal" in result.stderr,
              "set-user-ID start: status %d, %r" % (result.returncode, result.stderr))
        for name in ("m2.lock", "trace.txt"):
            owner = os.stat(os.path.join(run, name)).st_uid
            check(owner == nobody, "%s belongs to user %d: privileges kept past the ports" % (name, owner))


def check_lock_file_of_another_user():
    """A run folder whose m2.lock is root's (left by one sudo m2): a
    station of another user cannot lock the folder and is refused, the
    message naming the file's owner, or the station that holds it while one
    does (here this test, holding it as a station would). Only as root."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return
    nobody = 65534
    with tempfile.TemporaryDirectory() as run:
        os.chmod(run, 0o777)
        lock = os.open(os.path.join(run, "m2.lock"), os.O_RDWR | os.O_CREAT, 0o644)
        try:
            for held, expected in ((False, "m2.lock (owned by uid 0) cannot be opened"),
                                   (True, "another station (pid %d) runs in the run folder" % os.getpid())):
                if held:
                    fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                result = subprocess.run(["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups",
                                         M2], cwd=run, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                        timeout=20)
                check(result.returncode == REFUSED and expected in result.stderr,
                      "root's m2.lock (held: %s): status %d, %r" % (held, result.returncode, result.stderr))
                check(not os.path.exists(os.path.join(run, "data")) and sorted(os.listdir(run)) == ["m2.lock"],
                      "the refused station left files: %r" % os.listdir(run))
        finally:
            os.close(lock)


def check_bench():
    """m2-bench reads [bench] from a file that may be the station's PLATFORM.INI:
    it names a misspelt [bench] key and leaves the station's sections alone; a
    --config file that is not there is refused, not taken for the defaults."""
    with tempfile.TemporaryDirectory() as run:
        config = os.path.join(run, "bench.ini")
        with open(config, "w") as f:
            f.write("[ports]\nbackend = sim\n[bench]\nsilnet = dmm\n")
        for path, expected in ((config, "[bench] silnet: unknown key"),
                               (os.path.join(run, "bnech.ini"), "bnech.ini: No such file")):
            result = subprocess.run([M2_BENCH, "--config", path, "--no-portmap", "--vxi11-port", "0",
                                     "--prologix-port", "0", "--modbus-port", "0", "--socket-port", "0"],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
            if result.returncode != 1 or expected not in result.stderr:
                raise AssertionError("m2-bench --config %s: exit status %d, message %r"
                                     % (path, result.returncode, result.stderr))


if __name__ == "__main__":
    main()
