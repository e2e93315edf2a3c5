"""Start-up to the mode menu beside a bare ncurses program launched the same
way (benchmarks/bare_curses.cpp): each started in a fresh tmux session at
80x25, timed from the start of the session until its screen shows "Select
Mode", in a run folder with the default settings; and the peak memory of
each while it waits there.

    python3 benchmarks/startup.py build/m2 build/bare_curses [RUNS]
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from idle_station import peak_kib, station_pid  # noqa: E402
from tmux_session import Session, run_dir  # noqa: E402

GOAL = 1.6


def start_up(program, runs):
    """Median seconds to "Select Mode", and the peak memory of the last run."""
    times, peak = [], 0
    for _ in range(runs):
        folder = run_dir()
        t0 = time.monotonic()
        session = Session('"%s"' % program, folder, cols=80, rows=25)
        try:
            # A closer look than the tests' 50 ms polling.
            while not any("Select Mode" in row for row in session.text()):
                if time.monotonic() - t0 > 20:
                    raise RuntimeError("%s never showed the mode menu" % program)
                time.sleep(0.002)
            times.append(time.monotonic() - t0)
            peak = peak_kib(station_pid(session))
        finally:
            session.close()
    return statistics.median(times), min(times), peak


def main():
    m2, bare = (os.path.abspath(p) for p in sys.argv[1:3])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 11
    # Taken in turns, so that a change in the machine's load weighs on both.
    station, baseline = [], []
    for _ in range(runs):
        station.append(start_up(m2, 1))
        baseline.append(start_up(bare, 1))
    m2_times = sorted(t for t, _, _ in station)
    bare_times = sorted(t for t, _, _ in baseline)
    m2_median, bare_median = statistics.median(m2_times), statistics.median(bare_times)
    m2_peak, bare_peak = station[-1][2], baseline[-1][2]
    print("start-up to \"Select Mode\" (min/median/max of %d, from starting tmux, incl. its polling):" % runs)
    print("  m2           %6.1f / %6.1f / %6.1f ms  peak memory %6d KiB (the station)"
          % (m2_times[0] * 1000, m2_median * 1000, m2_times[-1] * 1000, m2_peak))
    print("  bare ncurses %6.1f / %6.1f / %6.1f ms  peak memory %6d KiB"
          % (bare_times[0] * 1000, bare_median * 1000, bare_times[-1] * 1000, bare_peak))
    print("  ratio %.2fx (goal <= %.1fx), memory %.1fx" % (m2_median / bare_median, GOAL, m2_peak / bare_peak))


if __name__ == "__main__":
    main()
