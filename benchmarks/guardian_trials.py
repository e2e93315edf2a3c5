"""Trials of the guardian against m2-bench on the real clock: per board
(vxi11, prologix; the ports on modbus) and per signal sent to the station
in mid-test (at a random moment within 3 s after its OUTP ON), how many of
the trials end with m2-bench's supply at OUTP? 0 and its fixture at 0x0000,
and how long after the signal the guardian had ended (min/median/max). For
SIGSTOP the station is held 10 s: the bench must be safe 2 s after the
guardian's limit, and after SIGCONT the test must end FAIL with the
guardian's notice. Each trial has a station and an m2-bench of its own;
PARALLEL of them run side by side.

    python3 benchmarks/guardian_trials.py build/m2 build/m2-bench [TRIALS [PARALLEL]]
"""
import os
import random
import signal
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import guardian_e2e  # noqa: E402

SIGNALS = [signal.SIGKILL, signal.SIGSEGV, signal.SIGABRT, signal.SIGSTOP]


def trial(board, signo, outcome):
    try:
        station = guardian_e2e.Station(board, "ends" if signo != signal.SIGSTOP else "stopped", signo)
    except Exception as e:
        print("%s %s: %s" % (board, signal.Signals(signo).name, str(e).splitlines()[0]), file=sys.stderr)
        outcome.append((False, None))
        return
    try:
        station.session.to_main_screen("p")
        station.session.keys("F9")
        deadline = time.monotonic() + 30
        while guardian_e2e.OUTP_ON not in station.trace():
            if time.monotonic() > deadline:
                raise AssertionError("the supply never went on")
            time.sleep(0.05)
        time.sleep(random.uniform(0, 3))
        guardian = guardian_e2e.only_child(station.session.pid())
        target = guardian_e2e.only_child(guardian)
        started = time.monotonic()
        if signo == signal.SIGSTOP:
            station.stopped(guardian, target)
            outcome.append((True, None))
        else:
            os.kill(target, signo)
            # A closer look than the tests' 50 ms polling.
            while not os.path.exists(station.session.status_file) and time.monotonic() - started < 20:
                time.sleep(0.002)
            took = time.monotonic() - started
            status = station.session.exit_status()
            outcome.append((status == 128 + signo and station.bench_safe(), took))
    except Exception as e:
        print("%s %s: %s" % (board, signal.Signals(signo).name, str(e).splitlines()[0]), file=sys.stderr)
        outcome.append((False, None))
    finally:
        station.close()


def main():
    guardian_e2e.M2, guardian_e2e.M2_BENCH = (os.path.abspath(p) for p in sys.argv[1:3])
    trials = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    parallel = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    jobs = [(board, signo) for board in ("vxi11", "prologix") for signo in SIGNALS for _ in range(trials)]
    outcomes = {(board, signo): [] for board, signo in jobs}
    pending = list(jobs)
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                board, signo = pending.pop(0)
            trial(board, signo, outcomes[(board, signo)])

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("guardian trials against m2-bench (%d per case, %d side by side):" % (trials, parallel))
    for (board, signo), results in outcomes.items():
        safe = sum(1 for ok, _ in results if ok)
        times = sorted(t * 1000 for ok, t in results if ok and t is not None)
        figure = ("; guardian ended %.0f / %.0f / %.0f ms after the signal (min/median/max)"
                  % (times[0], statistics.median(times), times[-1])) if times else ""
        what = "bench safe at the limit + 2 s, FAIL after SIGCONT" if signo == signal.SIGSTOP else "bench safe"
        print("  %-8s %-8s %2d/%d %s%s" % (board, signal.Signals(signo).name, safe, len(results), what, figure))


if __name__ == "__main__":
    main()
