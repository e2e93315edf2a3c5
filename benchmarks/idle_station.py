"""Figures for the station at rest: start-up time to the mode menu, CPU time
used while waiting 10 s at the command prompt, and peak memory, of the
station and of its guardian (the m2 the shell started).

    python3 benchmarks/idle_station.py build/m2
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from tmux_session import Session, run_dir  # noqa: E402


def first_child(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def guardian_pid(session):
    """The m2 the shell started, the station's guardian."""
    return first_child(session.pid()) or session.pid()


def station_pid(session):
    """The station: its guardian's child (the guardian itself, should it have none)."""
    guardian = guardian_pid(session)
    return first_child(guardian) or guardian


def cpu_seconds(pid):
    """Time on CPU of every thread of the process, in nanosecond resolution."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            total += int(f.read().split()[0])
    return total / 1e9


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    m2 = os.path.abspath(sys.argv[1])
    starts = []
    for _ in range(5):
        folder = run_dir()
        t0 = time.monotonic()
        session = Session('"%s"' % m2, folder)
        session.wait_text("Select Mode", timeout=20)
        starts.append(time.monotonic() - t0)
        session.close()

    session = Session('"%s"' % m2, run_dir())
    try:
        session.wait_text("Select Mode")
        session.keys("p")
        screen = session.wait_for(lambda s: any("TEST RESULT" in r or "save the data" in r for r in s), "main")
        if any("save the data" in r for r in screen):
            session.keys("n")
        session.wait_text("TEST RESULT")
        pid, guardian = station_pid(session), guardian_pid(session)
        before, guardian_before = cpu_seconds(pid), cpu_seconds(guardian)
        time.sleep(10)
        idle = cpu_seconds(pid) - before
        guardian_idle = cpu_seconds(guardian) - guardian_before
        peak, guardian_peak = peak_kib(pid), peak_kib(guardian)
        session.keys("Escape")
        session.exit_status()
    finally:
        session.close()

    starts.sort()
    print("start-up to the mode menu: median %.1f ms (min %.1f, max %.1f, 5 runs, from starting tmux, incl. its polling)"
          % (starts[2] * 1000, starts[0] * 1000, starts[-1] * 1000))
    print("CPU time while idle at the command prompt for 10 s: %.6f s (goal < 0.01 s); its guardian %.6f s"
          % (idle, guardian_idle))
    print("peak memory (VmHWM): %d KiB; its guardian %d KiB" % (peak, guardian_peak))


if __name__ == "__main__":
    main()
