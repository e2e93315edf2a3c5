"""The terminal's signal keys and the signals they stand for, in the middle
of a test on the built station at 80x25, on TERM=linux and the 256-colour
default: Ctrl+Z and Ctrl+\\ are keys the station ignores (no suspend with the
supply on, no kill); Ctrl+C, and SIGQUIT or SIGTSTP sent with kill, stop it
with the supply output off and the fixture at 0, the terminal given back with
its signal keys and the main screen."""
import os
import shutil
import signal
import subprocess
import sys
import time

from tmux_session import Session, run_dir

M2 = os.path.abspath(sys.argv[1])
SAFE_STATE_END = [("gpib-send", "5", "OUTP OFF", "0"), ("out16", "0x301", "0x0000")]


def station_pid(session):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(session.pid())], capture_output=True, text=True).stdout
    pids = [int(p) for p in out.split()]
    if len(pids) != 1:
        raise AssertionError("expected one station process, found %s" % pids)
    return pids[0]


def process_state(pid):
    return subprocess.run(["ps", "-o", "stat=", "-p", str(pid)], capture_output=True, text=True).stdout.strip()


def trace_events(run):
    with open(os.path.join(run, "trace.txt")) as f:
        return [tuple(line.rstrip("\n").split("\t")[1:]) for line in f if line.strip()]


def start_test(term):
    """A station in the first seconds of a test; the terminal's settings are
    written to stty.txt once it has ended. The shell around it outlives the
    keys' signals (a trap, which the station does not inherit)."""
    run = run_dir()
    with open(os.path.join(run, "PLATFORM.INI"), "w") as f:
        f.write("[trace]\nfile = trace.txt\n")
    command = 'export TERM=%s; trap : INT QUIT TSTP; "%s"; s=$?; stty -a > stty.txt; (exit $s)' % (term, M2)
    session = Session(command, run, cols=80, rows=25)
    session.to_main_screen("p")
    session.keys("F9")
    session.wait_text("Testing..")
    return session, run


def check_stopped(session, run, signo, what):
    started = time.monotonic()
    status = session.exit_status()
    if status != 128 + signo:
        raise AssertionError("%s: exit status %d, expected %d" % (what, status, 128 + signo))
    if time.monotonic() - started > 5:
        raise AssertionError("%s: the stop waited for the sequence" % what)
    events = [e for e in trace_events(run) if e[0] != "delay"]
    if events[-2:] != SAFE_STATE_END:
        raise AssertionError("%s: trace ends with %s, expected the safe state %s" % (what, events[-4:], SAFE_STATE_END))
    if session.tmux("display-message", "-p", "#{alternate_on}").strip() != "0":
        raise AssertionError("%s: the terminal was left in the alternate screen" % what)
    with open(os.path.join(run, "stty.txt")) as f:
        modes = f.read()
    flags = set(modes.split())
    missing = [key for key in ("susp = ^Z", "quit = ^\\", "intr = ^C") if key not in modes]
    missing += [flag for flag in ("isig", "icanon", "echo", "ixon") if flag not in flags]
    if missing:
        raise AssertionError("%s: terminal not given back (%s missing):\n%s" % (what, missing, modes))


def keys_are_ignored(term):
    session, run = start_test(term)
    try:
        pid = station_pid(session)
        session.keys("C-z")
        session.keys("C-\\")
        time.sleep(0.5)
        state = process_state(pid)
        if not state or state.startswith("T") or os.path.exists(session.status_file):
            raise AssertionError("%s: Ctrl+Z or Ctrl+\\ stopped the station (state %r)" % (term, state))
        if any(e[0] == "gpib-send" and e[2] == "OUTP OFF" for e in trace_events(run)):
            raise AssertionError("%s: the test was cut short" % term)
        session.wait_text("Testing..")
        session.keys("C-c")
        check_stopped(session, run, signal.SIGINT, term + " Ctrl+C")
    finally:
        session.close()
        shutil.rmtree(run, ignore_errors=True)


def signal_stops(term, signo):
    session, run = start_test(term)
    try:
        os.kill(station_pid(session), signo)
        check_stopped(session, run, signo, "%s %s" % (term, signal.Signals(signo).name))
    finally:
        session.close()
        shutil.rmtree(run, ignore_errors=True)


def main():
    for term in ("linux", "tmux-256color"):
        keys_are_ignored(term)
        for signo in (signal.SIGQUIT, signal.SIGTSTP):
            signal_stops(term, signo)
    print("signal keys end-to-end: passed")


if __name__ == "__main__":
    main()
