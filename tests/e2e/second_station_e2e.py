"""One station per run folder, trace file and data file: while a station
tests and saves to data/T1.dat, a second m2 started in the same folder, and
one started in another folder whose PLATFORM.INI names the same trace file,
are refused with status 3 and a message naming the folder or file and the
first station's pid, before they touch anything; one in a run folder whose
data/ is a link to the first's is refused T1 in its save dialog. The first
station's record and trace come out whole. An accelerated clock keeps the
test short."""
import os
import shutil
import subprocess
import sys
import time

from tmux_session import Session, check, run_dir

M2 = os.path.abspath(sys.argv[1])
REFUSED = 3


def only_child(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    pids = [int(p) for p in out.split()]
    check(len(pids) == 1, "expected one child of %d, found %s" % (pid, pids))
    return pids[0]


def station_pid(session):
    """The station, which holds the locks: the child of its guardian, the
    m2 that the shell started."""
    return only_child(only_child(session.pid()))


def refused_data_file(run, settings):
    """A station in a run folder of its own whose data/ is a link to the
    first's: the first's T1 is refused in the save dialog, and T2 is taken."""
    linked = run_dir()
    os.rmdir(os.path.join(linked, "data"))
    os.symlink(os.path.join(run, "data"), os.path.join(linked, "data"))
    with open(os.path.join(linked, "PLATFORM.INI"), "w") as f:
        f.write(settings)
    session = Session('"%s"' % M2, linked)
    try:
        session.wait_text("select :")
        session.keys("p")
        session.wait_text("save the data file")
        session.keys("y")
        session.wait_text("Input data file name")
        session.keys("T1", "Enter")
        session.wait_text("data\\T1.dat is in use by another station !")
        check(not any("Overwrite" in row for row in session.text()), "the dialog asked about the first's file")
        session.keys("T2", "Enter")
        session.wait_text("data\\T2.dat")
        session.keys("Escape")
        check(session.exit_status() == 1, "the linked station's exit status after Esc")
    finally:
        session.close()
        shutil.rmtree(linked, ignore_errors=True)


def refusal(folder):
    """A second station started in `folder` (a terminal of its own): its
    status and message."""
    result = subprocess.run(["script", "-qec", M2, "/dev/null"], cwd=folder, capture_output=True, text=True,
                            timeout=20, env=dict(os.environ, TERM="xterm"))
    return result.returncode, result.stdout


def main():
    run, other = run_dir(), run_dir()
    trace = os.path.join(run, "trace.txt")
    settings = "[clock]\nscale = 0.05\n[speaker]\nbackend = none\n[trace]\nfile = %s\n" % trace
    for folder in (run, other):
        with open(os.path.join(folder, "PLATFORM.INI"), "w") as f:
            f.write(settings)
    session = Session('"%s"' % M2, run)
    try:
        session.wait_text("select :")
        session.keys("p")
        session.wait_text("save the data file")
        session.keys("y")
        session.wait_text("Input data file name")
        session.keys("T1", "Enter")
        session.wait_text("data\\T1.dat")
        session.keys("F9")
        session.wait_text("Testing..")
        first = station_pid(session)

        status, message = refusal(run)
        check(status == REFUSED, "same folder: exit status %d, expected %d (%r)" % (status, REFUSED, message))
        check("pid %d" % first in message and run in message,
              "same folder: the message %r names neither the folder nor pid %d" % (message, first))
        status, message = refusal(other)
        check(status == REFUSED, "same trace: exit status %d, expected %d (%r)" % (status, REFUSED, message))
        check("pid %d" % first in message and trace in message,
              "same trace: the message %r names neither the trace nor pid %d" % (message, first))

        refused_data_file(run, "[clock]\nscale = 0.05\n[speaker]\nbackend = none\n")

        session.wait_for(lambda s: "GOOD" in s[1] or "FAIL" in s[1], "the verdict", timeout=30)
        session.wait_text("F9,ENTER")
        session.keys("Escape")
        check(session.exit_status() == 1, "the first station's exit status after Esc")
    finally:
        session.close()
    with open(os.path.join(run, "data", "T1.dat"), "rb") as f:
        lines = f.read().split(b"\r\n")
    check(lines[1] == b"Test Mode : PROD ", "the header: %r" % lines[:3])
    records = [line for line in lines if line.startswith(b" d=")]
    check(len(records) == 1 and records[0].rstrip().endswith((b"OK", b"NG")), "the record: %r" % lines)
    with open(trace) as f:
        events = [line.split("\t")[1:] for line in f.read().splitlines()]
    sends = [e[2] for e in events if e[0] == "gpib-send"]
    check(sends.count("OUTP ON") == 1 and sends.count("OUTP OFF") == 1, "the trace's supply sends: %r" % sends)
    ends = [n for n, e in enumerate(events) if e[:3] == ["out16", "0x301", "0x0000"]]
    check(len(ends) == 1 and any(e[0] == "sound" for e in events[ends[0]:]),
          "the trace lacks the end of the test and its verdict beep: %r" % events[-5:])
    shutil.rmtree(run, ignore_errors=True)
    shutil.rmtree(other, ignore_errors=True)
    print("second station end-to-end: passed")


if __name__ == "__main__":
    main()
