"""The built station stopped by SIGTERM in the middle of a test: it switches
the supply off and the fixture to 0, then leaves at once with status 128 + 15
instead of finishing the 62 s sequence. The trace shows what it did."""
import os
import shutil
import signal
import subprocess
import sys
import time

from tmux_session import Session, run_dir

M2 = os.path.abspath(sys.argv[1])


def child_of(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    pids = [int(p) for p in out.split()]
    if len(pids) != 1:
        raise AssertionError("expected one station process under %d, found %s" % (pid, pids))
    return pids[0]


def trace_events(path):
    """(event, arguments) per trace line, the time left out."""
    with open(path) as f:
        return [tuple(line.rstrip("\n").split("\t")[1:]) for line in f if line.strip()]


def main():
    run = run_dir()
    with open(os.path.join(run, "PLATFORM.INI"), "w") as f:
        f.write("[trace]\nfile = trace.txt\n")
    session = Session('"%s"' % M2, run)
    try:
        session.to_main_screen("p")
        session.keys("F9")
        session.wait_text("Testing..")
        started = time.monotonic()
        os.kill(child_of(session.pid()), signal.SIGTERM)
        status = session.exit_status()
        if status != 128 + signal.SIGTERM:
            raise AssertionError("exit status %d, expected %d" % (status, 128 + signal.SIGTERM))
        if time.monotonic() - started > 5:
            raise AssertionError("the stop waited for the sequence")
        events = [e for e in trace_events(os.path.join(run, "trace.txt")) if e[0] != "delay"]
        # Stopped in the first wait of the sequence: fixture 0x02, then the safe state.
        expected = [
            ("out8", "0x301", "0x02"),
            ("gpib-send", "5", "VOLT 0;CURR 0", "0"),
            ("gpib-send", "5", "OUTP OFF", "0"),
            ("out16", "0x301", "0x0000"),
        ]
        if events[-4:] != expected:
            raise AssertionError("trace ends with %s, expected %s" % (events[-6:], expected))
    finally:
        session.close()
        shutil.rmtree(run, ignore_errors=True)
    print("stop end-to-end: passed")


if __name__ == "__main__":
    main()
