"""The built station stopped by SIGTERM in the middle of a test: it leaves at
once with status 128 + 15 instead of finishing the 62 s sequence."""
import os
import signal
import subprocess
import sys
import time

from tmux_session import Session, run_dir

M2 = sys.argv[1]


def child_of(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    pids = [int(p) for p in out.split()]
    if len(pids) != 1:
        raise AssertionError("expected one station process under %d, found %s" % (pid, pids))
    return pids[0]


def main():
    session = Session('"%s"' % M2, run_dir())
    try:
        session.wait_text("Select Mode")
        session.keys("p")
        session.wait_text("save the data")
        session.keys("n")
        session.wait_text("--- NOT SAVE ---")
        session.keys("F9")
        session.wait_text("Testing..")
        started = time.monotonic()
        os.kill(child_of(session.pid()), signal.SIGTERM)
        status = session.exit_status()
        if status != 128 + signal.SIGTERM:
            raise AssertionError("exit status %d, expected %d" % (status, 128 + signal.SIGTERM))
        if time.monotonic() - started > 5:
            raise AssertionError("the stop waited for the sequence")
    finally:
        session.close()
    print("stop end-to-end: passed")


if __name__ == "__main__":
    main()
