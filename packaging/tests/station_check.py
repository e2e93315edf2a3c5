"""An installed station as a technician meets it: a run folder set up with
m2-station-setup, m2 started there in an 80x25 terminal shows the mode menu,
a production run saved as LINE1 reaches the main screen and writes its data
file's header, Esc ends it with status 1; m2-report summarises the example
data file.
    station_check.py PREFIX TMUX_SESSION_DIR"""
import os
import re
import subprocess
import sys
import tempfile

PREFIX = os.path.abspath(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from tmux_session import Session, check  # noqa: E402

BIN = os.path.join(PREFIX, "bin")
EXAMPLE = os.path.join(PREFIX, "share/doc/m2-station/examples/LINE1.dat")


def main():
    folder = os.path.join(tempfile.mkdtemp(prefix="m2-installed-"), "LINE1")
    subprocess.run([os.path.join(BIN, "m2-station-setup"), folder], check=True, capture_output=True)
    session = Session(os.path.join(BIN, "m2"), folder, cols=80, rows=25)
    try:
        session.wait_text("Select Mode")
        session.keys("p")
        session.wait_text("save the data file")
        session.keys("y")
        session.wait_text("Input data file name")
        session.keys("LINE1", "Enter")
        session.wait_text("TEST RESULT")
        session.wait_text("data\\LINE1.dat")
        session.keys("Escape")
        status = session.exit_status()
        check(status == 1, "m2 ended with status %d after Esc, expected 1" % status)
    finally:
        session.close()
    with open(os.path.join(folder, "data", "LINE1.dat"), "rb") as f:
        header = f.read()
    check(header.startswith(b"Test Item : M2 \r\nTest Mode : PROD \r\nData file : data\\LINE1.dat \r\n"),
          "data/LINE1.dat starts %r" % header[:80])

    check(os.path.getsize(EXAMPLE) == 555, "the example data file is %d bytes" % os.path.getsize(EXAMPLE))
    r = subprocess.run([os.path.join(BIN, "m2-report"), EXAMPLE], capture_output=True, text=True, timeout=20)
    check(r.returncode == 0 and r.stderr == "", "m2-report on the example: status %d, %r" % (r.returncode, r.stderr))
    # Counts, yield, and item 2 as the one failing item of the Pareto.
    for pattern in (r"2 records, 2 devices in 1 run, 0 retested", r"first-pass yield  50\.0%",
                    r"2 Input Current +3\.000 +4\.500 +1 +100\.0%"):
        check(re.search(pattern, r.stdout), "m2-report's summary of the example lacks %r:\n%s" % (pattern, r.stdout))
    print("installed station: mode menu, save dialog and main screen in 80x25; m2-report on the example")


main()
